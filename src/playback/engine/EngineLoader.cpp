// The engine plugin opened at the first engine; a stand-in that fails its items when it cannot be.
#include "playback/engine/EngineLoader.h"

#include <cstdio>

#include "platform/Executor.h"

namespace media {

std::unique_ptr<MediaPlayer> EngineLoader::make(const EngineOptions& options) {
  std::string reason;
  if (EngineMakeFn fn = plugin_.get()) {
    if (MediaPlayer* engine = fn(&options, plat::MainExecutor::find(), kEngineInterfaceVersion))
      return std::unique_ptr<MediaPlayer>(engine);
    reason = std::string(kEnginePluginFile) + " belongs to another version of Trovane";
  } else {
    reason = plugin_.error();
  }
  std::fprintf(stderr, "trovane: the media engine could not be loaded: %s\n", reason.c_str());
  return std::make_unique<UnavailableEngine>("The media engine could not be loaded: " + reason);
}

UnavailableEngine::UnavailableEngine(std::string reason) : reason_(std::move(reason)) {}

UnavailableEngine::~UnavailableEngine() { *alive_ = false; }

void UnavailableEngine::replaceCurrentItem(ItemPtr item) {
  cur_ = item;
  if (!item) return;
  // Failed at once, and said so later, as an engine reports a load that failed.
  item->setError(MediaError{"engine", -1, reason_, nullptr});
  item->setStatus(MediaItem::Status::failed);
  plat::MainExecutor::main().post([this, alive = alive_, item] {
    if (*alive && cur_ == item && onItemStatus) onItemStatus(item);
  });
}

void UnavailableEngine::seek(double, double, double, std::function<void(bool)> completion) {
  if (completion) plat::MainExecutor::main().post([completion = std::move(completion)] { completion(false); });
}

}  // namespace media

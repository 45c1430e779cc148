// The engine plugin opened in the background or at the first engine; a stand-in that fails its items when it cannot be.
#include "playback/engine/EngineLoader.h"

#include <cstdio>

#include "platform/Executor.h"

namespace media {

EngineLoader::EngineLoader() = default;

EngineLoader::~EngineLoader() { opener_.stop(); }

void EngineLoader::preload() {
  if (opening_->started) return;
  opening_->started = true;
  std::weak_ptr<Opening> w = opening_;
  opener_.post([this, w] {
    // Opening it is all the work (the dynamic loader maps and binds the
    // engine and every library it brings); the entry is looked up again at
    // each engine.
    plugin_.get();
    plat::MainExecutor::main().post([w] {
      auto o = w.lock();
      if (!o) return;
      o->ended = true;
      auto waiting = std::move(o->waiting);
      o->waiting.clear();
      for (auto& then : waiting) then();
    });
  });
}

void EngineLoader::whenReady(std::function<void()> then) {
  if (opening_->ended) {
    then();
    return;
  }
  opening_->waiting.push_back(std::move(then));
  preload();
}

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

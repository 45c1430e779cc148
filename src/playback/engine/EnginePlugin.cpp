// The engine plugin's entry point: libmpv engines behind the engine interface.
#include <type_traits>

#include "platform/Executor.h"
#include "playback/engine/EngineLoader.h"
#include "playback/engine/MpvPlayer.h"

extern "C" __attribute__((visibility("default"))) media::MediaPlayer* trovane_engine_make(
    const media::EngineOptions* options, plat::MainExecutor* main, int version) {
  if (version != media::kEngineInterfaceVersion || !options) return nullptr;
  // The plugin's own copy of the base layer posts to the application's
  // main executor.
  if (main && plat::MainExecutor::find() != main) plat::MainExecutor::setMain(main);
  return new MpvPlayer(*options);
}

// The entry point has the type the loader calls it by.
static_assert(std::is_same_v<decltype(&trovane_engine_make), media::EngineMakeFn>);

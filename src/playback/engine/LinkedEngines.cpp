// libmpv engines made directly.
#include "playback/engine/LinkedEngines.h"

#include "playback/engine/MpvPlayer.h"

namespace media {

std::unique_ptr<MediaPlayer> LinkedEngines::make(const EngineOptions& options) {
  return std::make_unique<MpvPlayer>(options);
}

}  // namespace media

// Engines from the libmpv engine linked into the program (tests and tools;
// the application opens the engine plugin instead, see EngineLoader).
#pragma once

#include "playback/engine/EngineSource.h"

namespace media {

class LinkedEngines final : public EngineSource {
 public:
  std::unique_ptr<MediaPlayer> make(const EngineOptions& options) override;
};

}  // namespace media

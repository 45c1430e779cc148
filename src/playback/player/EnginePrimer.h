// Plays the start of one finished title of the library once, in a headless and
// silent engine, and lets that engine go again: the first play after a start
// then finds the demuxer, the decoders, their threads and the filters loaded
// and set up, as a later play does. Nothing is stored: no position, no
// watched mark, no preference.
#pragma once

#include <functional>
#include <memory>

#include "playback/player/PlayerPorts.h"

namespace media {
class EngineSource;
}

namespace player {

class EnginePrimer {
 public:
  // Engines from `engines`; the title from the library of `ports`, served by
  // its server (both read at the start; `engines` and `ports` outlive this).
  EnginePrimer(media::EngineSource& engines, const PlayerPorts& ports);
  ~EnginePrimer();
  EnginePrimer(const EnginePrimer&) = delete;
  EnginePrimer& operator=(const EnginePrimer&) = delete;

  // Starts, once in the life of this object and only when there are a server
  // and a library holding a finished title; false when it does not start. Ends by itself once the
  // title played a moment, failed, or after `kLimitMs`.
  bool start();
  // Ends it now (a play is about to begin); the engine goes at once.
  void stop();
  bool running() const;
  // Whether the title played its moment (not failed, stopped or out of time).
  bool primed() const;

  // Called (on the main executor) when it ended by itself.
  std::function<void()> onDone;

  static constexpr int kLimitMs = 10000;
  // Seconds played before it ends: a few frames, all decoder threads at work.
  static constexpr double kPlayedSeconds = 0.1;

 private:
  struct State;
  media::EngineSource& engines_;
  const PlayerPorts& ports_;
  bool started_ = false;
  std::shared_ptr<State> st_;
};

}  // namespace player

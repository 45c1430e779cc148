// Where the player's media engines come from. The application takes them
// from the engine plugin, opened at the first engine it asks for (so libmpv
// and its codecs stay out of the start; see EngineLoader); tests may take
// them from the engine linked in (LinkedEngines). Either way they are the
// same engines behind the same interface (MediaEngine.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace media {

class MediaPlayer;

// What an engine is made for.
struct EngineOptions {
  bool headless = true;   // no video output, no audio output
  bool preview = false;   // muted, no audio track, paused, keyframe seeks
  bool noAudio = false;   // no audio output (a screen player in tests)
  std::vector<std::string> requestHeaders;  // "Name: value", for the title's own server only
  // Keep what was read of a title for seeks back (on). Tests turn it off to
  // make every seek go to the stream itself, as on a long title whose
  // start the cache has dropped.
  bool seekableCache = true;
  // A seek to the start that the stream cannot do opens the title again
  // (on). Tests turn it off to see how a failed seek is handled.
  bool reopenForStart = true;
};

class EngineSource {
 public:
  virtual ~EngineSource() = default;
  // A new engine; never null (an engine that could not be had fails every
  // item it is given, with the reason).
  virtual std::unique_ptr<MediaPlayer> make(const EngineOptions& options) = 0;
  // Gets ready to make engines without keeping the caller waiting (a source
  // that has to open something opens it in the background); returns at once.
  virtual void preload() {}
  // Runs `then` on the main thread once make() no longer has to wait: at
  // once when it need not, else later through the main executor.
  virtual void whenReady(std::function<void()> then) { then(); }
};

}  // namespace media

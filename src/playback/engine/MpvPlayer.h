// The media engine on libmpv. Events are drained on the main thread (the
// wakeup callback posts to the main executor). Headless players use no video
// or audio output; a player made for the screen uses the render API (see
// PlayerView) and the default audio output.
//
// Hardened options: no user configuration, scripts or web-video helpers; the
// HLS demuxer only, allowed to open http, tcp and crypto (AES-128) streams,
// all through a gate that lets through requests for the loopback origin of
// the current title only and adds the access token there (LoopbackGate);
// addresses elsewhere are not loaded.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "playback/engine/MediaEngine.h"

struct mpv_handle;

class MpvPlayer final : public media::MediaPlayer {
 public:
  struct Options {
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

  explicit MpvPlayer(const Options& options);
  ~MpvPlayer() override;

  // The client handle, for a render context. Null when mpv could not start.
  mpv_handle* handle() const;

  void replaceCurrentItem(media::ItemPtr item) override;
  media::ItemPtr currentItem() const override;
  double currentTime() const override;
  void seek(double seconds, double toleranceBefore, double toleranceAfter,
            std::function<void(bool)> completion) override;
  void playImmediately(float rate) override;
  void pause() override;
  void setRate(float rate) override;
  float rate() const override;
  media::TimeControl timeControlStatus() const override;
  void setVolume(float volume) override;
  float volume() const override;
  void setMuted(bool muted) override;
  bool muted() const override;
  ObserverId addPeriodicTimeObserver(double interval, std::function<void(double)> fn) override;
  void removeTimeObserver(ObserverId id) override;
  void setFillsView(bool fill) override;
  std::vector<AudioDevice> audioDevices() const override;
  std::string audioDevice() const override;
  void setAudioDevice(const std::string& name) override;
  std::optional<media::PictureRect> pictureRect() const override;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

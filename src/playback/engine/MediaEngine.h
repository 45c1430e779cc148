// The media engine as the player sees it: a player that plays one item at a
// time, with item status and errors, exact and tolerant seeks that report
// their completion, rate, volume, mute, a time-control status, periodic time
// observers and the played-to-end / failed-to-play-to-end reports.
//
// Every call and every callback happens on the main thread. A seek replaced by
// a newer one completes with `finished == false`; it is never dropped. A seek
// the engine could not do (it did not land where it was sent) completes with
// `finished == false` too and is reported through `onSeekFailed`; the player
// goes back to where it was (when even that fails, it holds there paused, the
// title opened again at that point), and no end of the item is reported for
// it: an end is reported only where playback reached it. A seek to the start
// always lands on the first frame.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "playback/engine/VideoRenderer.h"

namespace media {

enum class TimeControl { paused, waitingToPlay, playing };

// An error with its chain of underlying errors (innermost last).
struct MediaError {
  std::string domain;
  std::int64_t code = 0;
  std::string description;
  std::shared_ptr<const MediaError> underlying;
};

// One entry of an item's error log (a failed request of the engine).
struct ErrorLogEvent {
  int statusCode = 0;
  std::string domain;
  std::string comment;
  std::string uri;
};

struct ItemOptions {
  double forwardBufferSeconds = 30;
  bool spatialAudioOff = false;
};

class MediaItem {
 public:
  enum class Status { unknown, readyToPlay, failed };

  MediaItem(std::string url, ItemOptions options) : url_(std::move(url)), options_(options) {}
  const std::string& url() const { return url_; }
  const ItemOptions& options() const { return options_; }

  Status status() const { return status_; }
  const std::optional<MediaError>& error() const { return error_; }
  const std::vector<ErrorLogEvent>& errorLog() const { return errorLog_; }
  // Seconds; NaN while unknown.
  double duration() const { return duration_; }

  // For engines.
  void setStatus(Status s) { status_ = s; }
  void setError(std::optional<MediaError> e) { error_ = std::move(e); }
  void addLogEvent(ErrorLogEvent e) {
    if (errorLog_.size() >= 64) errorLog_.erase(errorLog_.begin());
    errorLog_.push_back(std::move(e));
  }
  void setDuration(double d) { duration_ = d; }

 private:
  std::string url_;
  ItemOptions options_;
  Status status_ = Status::unknown;
  std::optional<MediaError> error_;
  std::vector<ErrorLogEvent> errorLog_;
  double duration_ = std::numeric_limits<double>::quiet_NaN();
};

using ItemPtr = std::shared_ptr<MediaItem>;

// Where the picture is drawn on the engine's video surface (letterbox bars
// left out), and the size of that surface, in the same units.
struct PictureRect {
  double x = 0, y = 0, width = 0, height = 0;
  double surfaceWidth = 0, surfaceHeight = 0;
};

class MediaPlayer {
 public:
  using ObserverId = std::uint64_t;

  virtual ~MediaPlayer() = default;

  virtual ItemPtr makeItem(const std::string& url, const ItemOptions& options) {
    return std::make_shared<MediaItem>(url, options);
  }
  // Makes `item` current (nullptr empties the player). The rate is kept: a
  // paused player stays paused.
  virtual void replaceCurrentItem(ItemPtr item) = 0;
  virtual ItemPtr currentItem() const = 0;
  // Seconds into the current item; NaN when unknown. While a seek is in
  // flight, its target.
  virtual double currentTime() const = 0;
  // Tolerances of 0 ask for an exact seek.
  virtual void seek(double seconds, double toleranceBefore, double toleranceAfter,
                    std::function<void(bool finished)> completion) = 0;
  virtual void playImmediately(float rate) = 0;
  virtual void pause() = 0;
  // Sets the rate of a playing player (0 pauses).
  virtual void setRate(float rate) = 0;
  // 0 while paused.
  virtual float rate() const = 0;
  virtual TimeControl timeControlStatus() const = 0;
  virtual void setVolume(float volume) = 0;  // 0 ... 1, linear gain
  virtual float volume() const = 0;
  virtual void setMuted(bool muted) = 0;
  virtual bool muted() const = 0;
  // Called every `interval` seconds while time advances, and after seeks and
  // play/pause changes, with the current time.
  virtual ObserverId addPeriodicTimeObserver(double interval, std::function<void(double)> fn) = 0;
  virtual void removeTimeObserver(ObserverId id) = 0;
  // The picture fills the view, its edges cut (true), or shows whole (false).
  virtual void setFillsView(bool /*fill*/) {}

  // Audio outputs: what the engine can play to ("auto" is the system's
  // default), the one in use, and a change of it.
  struct AudioDevice {
    std::string name;
    std::string description;
  };
  virtual std::vector<AudioDevice> audioDevices() const { return {}; }
  virtual std::string audioDevice() const { return "auto"; }
  virtual void setAudioDevice(const std::string& /*name*/) {}
  // Where the current picture is drawn; nothing before the first frame.
  virtual std::optional<PictureRect> pictureRect() const { return std::nullopt; }
  // Whether the engine draws pictures (through a renderer); engines that draw
  // nothing make no renderer.
  virtual bool drawsVideo() const { return false; }
  // A renderer of this engine's pictures into the OpenGL context current on
  // the calling thread; null when the engine draws nothing or the context
  // does not suit it.
  virtual std::unique_ptr<VideoRenderer> makeRenderer(VideoRenderer::ProcAddress /*resolve*/, void* /*ctx*/) {
    return nullptr;
  }

  // Reports, set by the one owner of the player.
  std::function<void(const ItemPtr&)> onItemStatus;
  std::function<void(const ItemPtr&)> onPlayedToEnd;
  std::function<void(const ItemPtr&, std::optional<MediaError>)> onFailedToPlayToEnd;
  std::function<void(TimeControl)> onTimeControl;
  // A seek to `target` (seconds) the engine could not do.
  std::function<void(const ItemPtr&, double target)> onSeekFailed;
};

// An end reported this far (seconds) or more before the known duration, on an
// item whose engine failed to fetch part of it, is an early end (the stream
// broke off), not the end of the title. Without a failed request the playlist
// merely overstates the title's length (sites that round every segment's
// duration up), and the end is the end.
inline constexpr double kEarlyEndSlack = 3.0;
inline bool isEarlyEnd(const MediaItem& item, double time) {
  double duration = item.duration();
  return !item.errorLog().empty() && std::isfinite(duration) && duration > 0 && std::isfinite(time) &&
         time < duration - kEarlyEndSlack;
}

}  // namespace media

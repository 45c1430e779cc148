// The scrub preview's engine and its seeks: a second, muted media player on
// the title's playlist that is only ever seeked (keyframe seeks, 1.5 s either
// way), never played. It is made the first time a preview is shown, not for
// every title, and let go after a while without previews (and at teardown).
//
// Seeks are coalesced: one at a time, and while one runs only the latest wish
// is kept; a finished seek goes straight on to it. Hiding the preview raises
// the generation, so a seek still running then lands without effect.
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "playback/engine/MediaEngine.h"
#include "platform/Executor.h"

namespace player {

class ScrubPreview {
 public:
  using Factory = std::function<std::unique_ptr<media::MediaPlayer>()>;
  // How long a hidden preview keeps its engine.
  static constexpr double kIdleRelease = 20;
  static constexpr double kTolerance = 1.5;

  explicit ScrubPreview(Factory make);
  ~ScrubPreview();
  ScrubPreview(const ScrubPreview&) = delete;
  ScrubPreview& operator=(const ScrubPreview&) = delete;

  // The playlist address of the title loaded now (nullopt: none).
  void setSource(std::optional<std::string> url);
  bool hasSource() const { return source_.has_value(); }

  // Shows the preview (making the engine when there is none) and seeks it to t.
  void show(double t);
  // Hides the preview and abandons its seeks; the engine goes after a while.
  void hide();
  // Lets the engine go now (teardown).
  void release();
  // The screen tells when it can draw the engine's picture: the engine gets
  // the title only then (its video output needs the drawing surface at load).
  void surfaceReady();

  bool shown() const { return shown_; }
  bool seeking() const { return seeking_; }
  std::optional<double> pending() const { return pending_; }
  std::uint64_t generation() const { return generation_; }
  media::MediaPlayer* engine() const { return engine_.get(); }
  // How many engines were made so far.
  int enginesMade() const { return made_; }

  // Told when the engine appears (before it has a title) or goes (null).
  std::function<void(media::MediaPlayer*)> onEngine;

 private:
  void seek(double t);
  void giveItem();

  Factory make_;
  std::unique_ptr<media::MediaPlayer> engine_;
  std::optional<std::string> source_;
  bool surfaceReady_ = false;
  bool shown_ = false;
  bool seeking_ = false;
  std::optional<double> pending_;
  std::optional<double> wanted_;  // the last time asked for while shown
  std::uint64_t generation_ = 0;
  int made_ = 0;
  plat::MainExecutor::TimerId releaseWork_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The preview box's centre (root coordinates) for the seek bar's x of the
// time, kept 128 points from both edges.
double previewCenterX(double barX, double rootWidth);

}  // namespace player

// A scripted media engine for controller tests: time moves only when the test
// says so, seeks complete on the main executor (or when released), and the
// item reports are raised by hand.
#pragma once

#include <cmath>
#include <map>
#include <vector>

#include "playback/engine/MediaEngine.h"
#include "platform/Executor.h"

namespace testsupport {

// Keeps one current item, a position and a time-control state, and lets a test play the part of
// the real engine. Loading, seeking and playing change that state and leave records in the public
// lists and counters. playTo moves the position and calls the periodic observers through
// fireObservers, while failItem, failToEnd and playToEnd pass the current item to the handlers
// that are set. Load an item first: without one the position reads NAN and failItem has nothing to
// mark.
class FakeMediaPlayer final : public media::MediaPlayer {
 public:
  struct SeekCall {
    double to, tolBefore, tolAfter;
  };

  // ---- script
  bool holdSeeks = false;  // keep seeks pending until releaseSeeks()
  std::vector<SeekCall> seeks;
  std::vector<std::string> loadedURLs;
  int playCalls = 0;
  float lastPlayRate = 0;

  void setTime(double t) { time_ = t; }
  void setDuration(double d) {
    if (cur_) cur_->setDuration(d);
  }
  // Calls every periodic observer once (as the engine does while time advances).
  void fireObservers() {
    // Iterates over a copy, since an observer may add or remove observers. The lookup skips one
    // removed earlier in the round, and one added now waits for the next round. Intervals play no
    // part here.
    auto obs = observers_;
    for (auto& [id, o] : obs)
      if (observers_.count(id)) o.second(currentTime());
  }
  // Plays from the current time to `t` in steps of `step`, firing observers.
  void playTo(double t, double step, plat::ManualExecutor& exec) {
    // The margin absorbs rounding from repeated additions. The last step is cut to fit: from 0 to
    // 1 in steps of 0.4 the stops are 0.4, 0.8 and 1. `step` must be positive or the loop does not
    // end.
    while (time_ + 1e-9 < t) {
      double dt = std::min(step, t - time_);
      time_ += dt;
      // Whole milliseconds only: 0.25 s moves the clock by 250, and a step under 1 ms does not
      // move it.
      exec.advance(plat::Millis(static_cast<long long>(dt * 1000)));
      fireObservers();
      exec.runPending();
    }
  }
  void releaseSeeks(bool finished = true) {
    // Taken out first, so a callback that seeks again while seeks are held queues into the emptied
    // list, not the one being walked.
    auto p = std::move(pending_);
    pending_.clear();
    for (auto& f : p) f(finished);
  }
  size_t pendingSeeks() const { return pending_.size(); }
  void failItem(media::MediaError e) {
    auto it = cur_;
    // The error is in place before the status turns to failed, so the handler finds both.
    it->setError(e);
    it->setStatus(media::MediaItem::Status::failed);
    if (onItemStatus) onItemStatus(it);
  }
  void failToEnd(std::optional<media::MediaError> e) {
    auto it = cur_;
    if (onFailedToPlayToEnd) onFailedToPlayToEnd(it, e);
  }
  void playToEnd() {
    auto it = cur_;
    // Set directly, not through setTimeControl, so the end is reported without a time-control
    // change before it.
    tc_ = media::TimeControl::paused;
    if (onPlayedToEnd) onPlayedToEnd(it);
  }
  void setTimeControl(media::TimeControl tc) {
    tc_ = tc;
    if (onTimeControl) onTimeControl(tc);
  }

  // ---- engine
  void replaceCurrentItem(media::ItemPtr item) override {
    cur_ = std::move(item);
    time_ = 0;
    if (cur_) loadedURLs.push_back(cur_->url());
    // Runs after the swap, so the callbacks of interrupted seeks get false and already see the new
    // item at 0.
    releaseSeeks(false);
  }
  media::ItemPtr currentItem() const override { return cur_; }
  double currentTime() const override { return cur_ ? time_ : NAN; }
  void seek(double s, double b, double a, std::function<void(bool)> done) override {
    seeks.push_back({s, b, a});
    // The position jumps at once, even when the completion is held back.
    if (cur_) time_ = s;
    if (holdSeeks) {
      pending_.push_back(std::move(done));
      return;
    }
    // Posted, so `done` does not run before seek has returned to its caller.
    plat::MainExecutor::main().post([done] { done(true); });
  }
  void playImmediately(float rate) override {
    ++playCalls;
    lastPlayRate = rate;
    rate_ = rate;
    setTimeControl(media::TimeControl::playing);
  }
  void pause() override { setTimeControl(media::TimeControl::paused); }
  void setRate(float r) override {
    rate_ = r;
    rateCalls.push_back(r);
  }
  std::vector<float> rateCalls;
  // Reads 0 while paused, but rate_ keeps the last value set.
  float rate() const override { return tc_ == media::TimeControl::paused ? 0 : rate_; }
  media::TimeControl timeControlStatus() const override { return tc_; }
  void setVolume(float v) override { volume_ = v; }
  float volume() const override { return volume_; }
  void setMuted(bool m) override { muted_ = m; }
  bool muted() const override { return muted_; }
  ObserverId addPeriodicTimeObserver(double interval, std::function<void(double)> fn) override {
    observers_[next_] = {interval, std::move(fn)};
    return next_++;
  }
  void removeTimeObserver(ObserverId id) override { observers_.erase(id); }
  void setFillsView(bool f) override { fills = f; }
  bool fills = false;
  std::vector<AudioDevice> devices;
  std::string device = "auto";
  std::vector<AudioDevice> audioDevices() const override { return devices; }
  std::string audioDevice() const override { return device; }
  void setAudioDevice(const std::string& name) override { device = name; }
  size_t observerCount() const { return observers_.size(); }

 private:
  media::ItemPtr cur_;
  double time_ = 0;
  float rate_ = 1;
  float volume_ = 1;
  bool muted_ = false;
  media::TimeControl tc_ = media::TimeControl::paused;
  std::map<ObserverId, std::pair<double, std::function<void(double)>>> observers_;
  ObserverId next_ = 1;
  std::vector<std::function<void(bool)>> pending_;
};

}  // namespace testsupport

// The player's pointer input and switches: gestures, seek bar, preview, volume, lock, fill, output, PiP.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "playback/player/PlayerText.h"
#include "playback/player/PlayerVC.h"
#include "playback/player/AudioRoutes.h"
#include "platform/Shared.h"

// Turns pointer input and button presses into seeking, volume, brightness, lock and picture in
// picture changes, with feedback through the screen. The mode chosen when a pan begins decides
// what its later events change. Pan seeks and seek bar drags share the scrubbing state: while they
// last only labels and preview follow, and the seek itself comes once at the end, after endScrub
// has cleared that state. Pointer events hold off or restart the hiding of the controls, and the
// picture in picture callbacks decide whether the player leaves, returns or ends.
bool PlayerVC::gestureShouldReceive(int buttons, player::PointF p, bool onControl) const {
  if (buttons & player::kSecondaryButton) return false;
  if (onControl) return false;
  if (desktopUI_ && isOverBars(p)) return false;
  return true;
}

// The two layouts read a click differently: without the desktop layout it only shows or hides the
// controls, locked or not; with it, a click toggles playback at once instead of waiting for a
// possible second one.
void PlayerVC::onTap(player::PointF p, double time) {
  if (!desktopUI_) {
    if (controlsVisible_)
      hideControls();
    else
      showControls(true);
    return;
  }
  // With the screen locked a click only brings the lock button back.
  if (locked_) {
    showControls(true);
    return;
  }
  bool twice = clicks_.click(time, p);
  extras_->togglePlay();
  // A double click toggled playback twice (leaving it as it was) and switches
  // full screen.
  if (twice) extras_->toggleFullScreen();
}

void PlayerVC::onDoubleTap(player::PointF p) {
  if (locked_) {
    showControls(true);
    return;
  }
  double w = screen_->layoutGeometry().width;
  // The view is split in thirds: at a width of 900, x below 300 skips back, above 600 skips
  // forward, and anything between toggles playback.
  if (p.x < w / 3)
    skip(-10);
  else if (p.x > 2 * w / 3)
    skip(10);
  else
    extras_->togglePlay();
}

void PlayerVC::onLongPress(player::GestureState state) {
  if (locked_) return;
  using S = player::GestureState;
  if (state == S::began) {
    // A press on a paused title leaves boosting_ false, so its release changes nothing either.
    if (player_->timeControlStatus() == media::TimeControl::paused) return;
    boosting_ = true;
    // Doubles the rate but never goes below 2x: 1.5 gives 3, while 0.75 gives 1.5 and is raised to
    // 2. rate_ keeps the chosen speed for the release to restore.
    float boosted = std::max(2 * rate_, 2.0f);
    player_->setRate(boosted);
    // Stays for as long as the press lasts.
    char text[96];
    std::snprintf(text, sizeof text, L("▶▶ %gx 快进中", "▶▶ %gx fast-forward").c_str(), double(boosted));
    cancelWork(hudWork_);
    hudText_ = text;
    hudShown_ = true;
    screen_->setHud(hudText_, 1);
    return;
  }
  if ((state == S::ended || state == S::cancelled) && boosting_) {
    boosting_ = false;
    player_->setRate(rate_);
    showHUD(fmtG(rate_) + "x", 0.6);
  }
}

void PlayerVC::onPan(const player::PanEvent& pan, const std::function<void()>& resetTranslation) {
  if (locked_) return;
  using S = player::GestureState;
  const auto g = screen_->layoutGeometry();
  const double tx = pan.translation.x, ty = pan.translation.y;
  switch (pan.state) {
    case S::began: {
      // The pan has already moved when it is reported, so the translation is taken off to find
      // where it started: location 210 with translation 10 means 200.
      player::PointF from{pan.location.x - tx, pan.location.y - ty};
      if (auto sub = g.subtitle) {
        // The subtitle box is tested first, with 8 points of slack on each side, so a drag that
        // starts on it moves the subtitles whatever its direction.
        if (from.x >= sub->x - 8 && from.x <= sub->maxX() + 8 && from.y >= sub->y - 8 &&
            from.y <= sub->maxY() + 8) {
          panMode_ = PanMode::subtitle;
          extras_->beginSubtitleDrag({sub->x + sub->width / 2, sub->y + sub->height / 2});
          return;
        }
      }
      // The faster axis picks the mode; a tie counts as vertical. Vertical pans set brightness in
      // the left half and volume in the right.
      if (std::fabs(pan.velocity.x) > std::fabs(pan.velocity.y)) {
        panMode_ = PanMode::seek;
        // The target starts at the current position, so a pan that ends without a change seeks to
        // where it began.
        panStart_ = panTarget_ = currentTimeOr0();
        scrubbing_ = true;
      } else if (pan.location.x < g.width / 2) {
        panMode_ = PanMode::bright;
        panBrightAccum_ = 0;
      } else {
        panMode_ = PanMode::volume;
        // A muted player counts as volume 0, so an upward drag rises from silence.
        panVolumeStart_ = player_->muted() ? 0.0f : player_->volume();
      }
      return;
    }
    case S::changed: {
      // Before the first layout there is nothing to measure against.
      if (!(g.width > 0 && g.height > 0)) return;
      switch (panMode_) {
        case PanMode::seek: {
          double d = titleDuration();
          // A drag across the full width covers half the title, held between 60 and 300 seconds: a
          // title of 1200 s gives 300, so half the width moves 150 s; one of 80 s gives 60.
          double range = std::clamp(d * 0.5, 60.0, 300.0);
          double target = std::max(panStart_ + tx / g.width * range, 0.0);
          panTarget_ = std::min(target, std::max(d, 0.0));
          auto n = static_cast<long long>(panTarget_ - panStart_);
          std::string sign = n >= 0 ? "+" : "";
          showHUD(fmtTime(panTarget_) + " / " + fmtTime(d) + "\n" + sign + std::to_string(n) + L(" 秒", "s"), 1.0);
          if (controlsVisible_) showPreview(panTarget_);
          if (d > 0) {
            seekValue_ = std::clamp(panTarget_ / d, 0.0, 1.0);
            screen_->setSeek(seekValue_, fmtTime(panTarget_) + " / " + fmtTime(d));
          }
          screen_->setTimes(fmtTime(panTarget_), fmtTime(d));
          break;
        }
        case PanMode::bright: {
          // Upward movement has negative y, so the negative divisor makes it brighten. At a height
          // of 1000, ty of -80 adds 0.17. The translation is then reset, so the next event brings
          // only its own movement.
          panBrightAccum_ += ty / (g.height * -0.8) * 1.7;
          if (resetTranslation) resetTranslation();
          double q = panBrightAccum_ / 0.05;
          // Takes whole steps of 0.05 and keeps the rest for later: 0.17 is 3.4 steps, so 3 are
          // applied and 0.02 remains. The margin stops a sum that falls just short through
          // rounding from losing a step.
          auto k = static_cast<long long>(q + (q > 0 ? 1e-9 : -1e-9));
          if (k == 0) {
            extras_->showBrightnessHUD();
            break;
          }
          panBrightAccum_ -= static_cast<double>(k) * 0.05;
          extras_->setVideoBrightness(videoBrightness_ + static_cast<double>(k) * 0.05);
          break;
        }
        case PanMode::volume:
          if (desktopUI_) {
            // Works from the volume at the start and the whole translation, which is not reset
            // here; adding to the current volume would count earlier movement again.
            extras_->setVolume(panVolumeStart_ + static_cast<float>(ty / (g.height * -0.8)), 0.01f);
          } else {
            // This branch adds to the volume of the moment, so it resets the translation after
            // each event. The player's own volume stands in when no system volume can be read.
            std::optional<float> now = systemVolume ? systemVolume() : std::nullopt;
            float v = std::clamp(now.value_or(player_->volume()) + static_cast<float>(ty / (g.height * -0.8)),
                                 0.0f, 1.0f);
            if (setSystemVolume) setSystemVolume(v);
            if (resetTranslation) resetTranslation();
            showHUD(L("🔊 音量 ", "🔊 Volume ") + std::to_string(static_cast<int>(v * 100)) + "%", 0.8);
          }
          break;
        case PanMode::subtitle:
          extras_->dragSubtitle({tx, ty});
          break;
        case PanMode::none:
          break;
      }
      return;
    }
    case S::ended: {
      // Must be read before endScrub, which sets panMode_ to none.
      bool wasSeek = panMode_ == PanMode::seek;
      double target = panTarget_;
      endScrub();
      if (wasSeek) seek(target);
      scheduleHide();
      return;
    }
    case S::cancelled:
      // A cancelled pan does not seek, but brightness and volume changes already applied stay.
      endScrub();
      tick();
      scheduleHide();
      return;
  }
}

void PlayerVC::toggleLock() {
  // Ends a running scrub before the lock is set: onPan ignores events while locked, so the pan's
  // own end would not clear the scrubbing state.
  endScrub();
  locked_ = !locked_;
  screen_->setLockSymbol(locked_ ? "lock.fill" : "lock.open.fill");
  showHUD(locked_ ? L("已锁定屏幕，点击锁图标解锁", "Screen locked. Click the lock icon to unlock") : L("已解锁", "Unlocked"),
          1.2);
  showControls(true);
}

void PlayerVC::toggleFill() {
  fill_ = !fill_;
  player_->setFillsView(fill_);
  if (fill_) {
    screen_->setFillSymbol("arrow.down.right.and.arrow.up.left");
    showHUD(L("铺满屏幕", "Fill screen"), 1.0);
  } else {
    screen_->setFillSymbol("arrow.up.left.and.arrow.down.right");
    showHUD(L("完整画面", "Fit to screen"), 1.0);
  }
  scheduleHide();
}

// Static, so the chosen output is shared by all controllers rather than kept per player.
std::string PlayerVC::audioOutput = "auto";

bool PlayerVC::hasAudioRoutes() const { return player::hasAudioChoice(player_->audioDevices()); }

player::MenuSpec PlayerVC::audioRouteMenu() {
  // The menu may outlive the controller; the weak pointer then makes a choice do nothing.
  std::weak_ptr<PlayerVC> w = weak_from_this();
  return player::audioRouteMenu(player_->audioDevices(), player_->audioDevice(), [w](const std::string& name) {
    auto s = w.lock();
    if (!s) return;
    audioOutput = name;
    s->player_->setAudioDevice(name);
    s->scheduleHide();
  });
}

void PlayerVC::volumeBarScrub(player::ScrubPhase phase, double value) {
  using P = player::ScrubPhase;
  if (phase == P::began || phase == P::moved) {
    cancelWork(hideWork_);
    extras_->setVolume(static_cast<float>(value), 0.01f);
  } else {
    // The screen keeps the bar's value while the user drags it, so the actual volume is shown
    // again once the drag is over.
    extras_->syncVolumeUI();
    scheduleHide();
  }
}

void PlayerVC::rotateButton() {
  landscape_ = !landscape_;
  applyOrientation();
  scheduleHide();
}

// ------------------------------------------------------------ seek bar, scrub preview and pointer

void PlayerVC::scrubMoved(double fraction) {
  double d = titleDuration();
  double t = fraction * d;
  screen_->setTimes(fmtTime(t), fmtTime(d));
  // The preview box carries the time itself; the HUD shows it only when there is no preview.
  if (!showPreview(t)) showHUD(fmtTime(t) + " / " + fmtTime(d), 1.0);
  cancelWork(hideWork_);
}

bool PlayerVC::showPreview(double seconds) {
  if (!controlsVisible_) return false;
  double d = titleDuration();
  // Written as !(d > 0) so that a NaN duration is turned down as well as 0, before the division
  // below.
  if (locked_ || !(d > 0)) return false;
  if (!preview_->hasSource()) return false;
  auto g = screen_->layoutGeometry();
  if (g.width <= 300) return false;
  double barX = g.seekBarLeft + player::scrubX(seconds / d, g.seekBarWidth);
  screen_->setPreview(true, player::previewCenterX(barX, g.width), fmtTime(seconds));
  preview_->show(seconds);
  return true;
}

void PlayerVC::hidePreview() {
  // Read before hide(), so the screen is told only when a preview was really showing.
  bool was = preview_->shown();
  preview_->hide();
  if (was) screen_->setPreview(false, 0, "");
}

// Clears the scrubbing state without seeking; callers that want to seek take their target first
// and call seek afterwards.
void PlayerVC::endScrub() {
  sliderScrubbing_ = scrubbing_ = false;
  panMode_ = PanMode::none;
  hidePreview();
}

void PlayerVC::previewSurfaceReady() { preview_->surfaceReady(); }

void PlayerVC::seekBarScrub(player::ScrubPhase phase, double v) {
  using P = player::ScrubPhase;
  switch (phase) {
    case P::began: {
      // A refused start leaves sliderScrubbing_ false, so the moves that follow are dropped and
      // the end does not seek.
      if (locked_) return;
      if (!(titleDuration() > 0)) return;
      // Takes over from a pan in progress, whose later changes then do nothing.
      panMode_ = PanMode::none;
      sliderScrubbing_ = scrubbing_ = true;
      seekValue_ = v;
      cancelWork(hideWork_);
      scrubMoved(v);
      break;
    }
    case P::moved:
      if (!sliderScrubbing_) return;
      seekValue_ = v;
      scrubMoved(v);
      break;
    case P::ended: {
      if (!sliderScrubbing_) {
        tick();
        return;
      }
      double t = v * titleDuration();
      endScrub();
      // Remembers the release point, so a pointer still resting there does not bring the preview
      // straight back; seekBarHover lifts this once the pointer is far enough away or leaves the
      // bar.
      hoverGate_.quietAt = player::scrubX(v, screen_->layoutGeometry().seekBarWidth);
      seek(t);
      scheduleHide();
      break;
    }
    case P::cancelled:
      endScrub();
      tick();
      scheduleHide();
      break;
  }
}

void PlayerVC::seekBarHover(bool inside, double x) {
  if (!inside) {
    hoverGate_.quietAt.reset();
    // A drag may leave the bar while it goes on, so the preview is hidden only when no scrub is
    // running.
    if (!scrubbing_) {
      hidePreview();
      scheduleHide();
    }
    return;
  }
  if (scrubbing_) return;
  double d = titleDuration();
  if (!(d > 0)) return;
  if (controlsVisible_) cancelWork(hideWork_);
  if (hoverGate_.quietAt) {
    if (hoverGate_.quiet(x)) return;
    hoverGate_.quietAt.reset();
  }
  showPreview(player::scrubFraction(x, screen_->layoutGeometry().seekBarWidth) * d);
}

bool PlayerVC::isOverBars(player::PointF p) const {
  if (!controlsVisible_) return false;
  auto g = screen_->layoutGeometry();
  if (!g.topBarBottom || !g.bottomBarTop) return false;
  // Adds slack around the bars: with the top bar ending at 60 and the bottom one starting at 600,
  // y up to 68 or from 588 counts as over them.
  return p.y <= *g.topBarBottom + 8 || p.y >= *g.bottomBarTop - 12;
}

void PlayerVC::pointerMoved(bool inside, player::PointF p) {
  if (!desktopUI_) return;
  if (!inside) {
    pointerInside_ = pointerOverBars_ = false;
    // A point well outside the view, so that coming back in anywhere counts as a move.
    lastPointer_ = {-100, -100};
    scheduleHide();
    return;
  }
  pointerInside_ = true;
  // Jitter of up to one point does not wake the controls. lastPointer_ is left as it was, so slow
  // drift adds up until it counts.
  if (std::fabs(p.x - lastPointer_.x) <= 1 && std::fabs(p.y - lastPointer_.y) <= 1) return;
  lastPointer_ = p;
  if (!controlsVisible_) showControls(false);
  // Must follow showControls, because isOverBars answers false while the controls are hidden.
  pointerOverBars_ = isOverBars(p);
  if (pointerOverBars_)
    cancelWork(hideWork_);
  else
    scheduleHide();
}

void PlayerVC::scrolled(bool began, double dy) {
  if (locked_) return;  // the lock holds the wheel like every other gesture
  if (began) {
    scrollAccum_ = 0;
    return;
  }
  // 600 points cover the full volume range, with negative dy raising it. A dy of -45 adds 0.075:
  // one step is applied and 0.025 waits for the next event.
  scrollAccum_ += dy / -600.0;
  // Whole steps of 0.05 (30 points each); the tiny margin keeps sums such as
  // 20 + 10 points from falling just short of a step.
  double q = scrollAccum_ / 0.05;
  auto k = static_cast<long long>(q + (q > 0 ? 1e-9 : -1e-9));
  if (k == 0) return;
  scrollAccum_ -= static_cast<double>(k) * 0.05;
  extras_->setVolume(player_->volume() + static_cast<float>(k) * 0.05f, 0.05f);
}

// ------------------------------------------------------------ picture in picture

bool PlayerExtras::pipSupported() const {
  auto* pip = vc_.players().pictureInPicture();
  return pip && pip->supported();
}

void PlayerExtras::stopPip() {
  if (auto* pip = vc_.players().pictureInPicture()) pip->stop();
}

void PlayerVC::togglePip() {
  auto* pip = players_.pictureInPicture();
  if (!pip) return;
  if (pip->active())
    pip->stop();
  else
    pip->start(shared_from_this());
}

void PlayerVC::pipWillStart() { pipActive_ = true; }

void PlayerVC::pipDidStart() {
  pipActive_ = true;
  screen_->setPipSymbol("pip.exit");
  // The player leaves the screen and plays on in the floating window.
  if (screen_->applicationActive() && isPresented()) players_.host()->dismiss(*this);
}

void PlayerVC::pipFailed() {
  pipActive_ = false;
  showHUD(L("画中画启动失败", "Picture-in-Picture failed to start"), 1.5);
}

void PlayerVC::pipRestore(std::function<void(bool)> done) {
  // Presenting comes before pipDidStop, which tears down a player that is not on screen.
  if (!isPresented() && players_.host()) {
    didAppear_ = false;
    players_.host()->present(shared_from_this());
  }
  if (done) done(true);
}

void PlayerVC::pipDidStop() {
  pipActive_ = false;
  screen_->setPipSymbol("pip.enter");
  // Closed rather than restored: the player is done.
  if (!isPresented()) teardown();
}

// Sends the state the controller already holds to the screen's views; a new switch with its own
// symbol needs a line here too.
void PlayerVC::refreshScreen() {
  screen_->setTitle(item_.title);
  screen_->setError(errorText_);
  screen_->setNextHidden(nextHidden_);
  screen_->setFillSymbol(fill_ ? "arrow.down.right.and.arrow.up.left" : "arrow.up.left.and.arrow.down.right");
  screen_->setLockSymbol(locked_ ? "lock.fill" : "lock.open.fill");
  screen_->setPipSymbol(pipActive_ ? "pip.exit" : "pip.enter");
  applyTimeControl(player_->timeControlStatus());
  rebuildSkipMenu();
  extras_->syncVolumeUI();
  extras_->rebuildSpeedMenu();
  extras_->applyVideoBrightness();
  extras_->reloadSubs();
  tick();
}

// Speed, picture brightness and volume: the setters, the speed and brightness
// menus, the volume controls and the messages that confirm each change. The
// brightness factor is drawn by two layers over the picture (black to darken,
// white with soft-light blending to brighten); the screen's own brightness is
// never touched.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "playback/player/PlayerPrefs.h"
#include "playback/player/PlayerText.h"
#include "playback/player/PlayerVC.h"
#include "platform/Shared.h"
#include "platform/UserDefaults.h"

namespace {

plat::UserDefaults& defaults() { return plat::UserDefaults::standard(); }

std::string percent(double v) { return std::to_string(std::lround(v * 100)) + "%"; }

// All are multiples of 0.05, so setVideoBrightness() keeps them as they are and the chosen row
// gets its tick.
constexpr double kBrightnessLevels[] = {2.0, 1.75, 1.5, 1.25, 1.0, 0.85, 0.7, 0.5};
constexpr double kSpeedMenu[] = {3, 2, 1.5, 1.25, 1, 0.75, 0.5};

// A menu action that reaches the controller weakly.
template <typename F>
std::function<void()> weakly(PlayerVC& vc, F f) {
  // The menus are kept by the controller's own extras, so a strong pointer here would keep the
  // controller alive through itself. An action run after the controller is gone does nothing.
  std::weak_ptr<PlayerVC> w = vc.weak_from_this();
  return [w, f] {
    if (auto s = w.lock()) f(*s);
  };
}

}  // namespace

// ------------------------------------------------------------ speed

void PlayerExtras::rebuildSpeedMenu() {
  float rate = vc_.rate();
  speedTitle_ = rate == 1.0f ? L("倍速", "Speed") : fmtG(rate) + "x";
  speedMenu_ = {L("播放速度", "Playback speed"), {}};
  for (double sp : kSpeedMenu) {
    player::MenuAction a;
    a.title = fmtG(sp) + "x";
    // Exact comparison works because every speed in the table has an exact float value. A speed
    // outside the table, such as 1.1, leaves all rows without a tick.
    a.checked = rate == static_cast<float>(sp);
    a.run = weakly(vc_, [sp](PlayerVC& s) { s.extras().setRate(static_cast<float>(sp)); });
    speedMenu_.actions.push_back(std::move(a));
  }
  if (auto* s = vc_.screen()) s->setSpeedButton(speedTitle_, speedMenu_);
}

void PlayerExtras::setRate(float rate) {
  // The speed is started from at every title: never 0, negative or undefined.
  if (!std::isfinite(rate) || rate <= 0) rate = 1.0f;
  // Goes before rebuildSpeedMenu(), which reads the rate back from the controller for its title
  // and tick.
  vc_.setRateField(rate);
  player::prefs::kRate.set(defaults(), static_cast<double>(rate));
  // A paused player is not told; the new speed waits in the controller's field and the stored
  // preference.
  if (vc_.player().timeControlStatus() != media::TimeControl::paused) vc_.player().setRate(rate);
  rebuildSpeedMenu();
  vc_.showHUD(L(fmtG(rate) + "x 倍速", fmtG(rate) + "x speed"), 1);
  vc_.scheduleHide();
}

// ------------------------------------------------------------ picture brightness

void PlayerExtras::setVideoBrightness(double x) {
  if (std::isfinite(x)) {
    // Snaps to steps of 5% before clamping: 0.87 * 20 = 17.4, rounded to 17, gives 0.85.
    double v = player::prefs::kBrightness.clamp(std::round(x * 20) / 20);
    vc_.setVideoBrightnessField(v);
    // The default is kept as an absent key, not as a stored number.
    if (v == player::prefs::kBrightness.fallback)
      defaults().remove(player::prefs::kBrightness.key);
    else
      player::prefs::kBrightness.set(defaults(), v);
  } else {
    vc_.setVideoBrightnessField(player::prefs::kBrightness.fallback);
    defaults().remove(player::prefs::kBrightness.key);
  }
  // Reads the field set above, so it has to come after it; the message likewise shows the rounded
  // and clamped value, not the one asked for.
  applyVideoBrightness();
  showBrightnessHUD();
}

// Turns the factor into the opacity of the two layers, at most one of them above zero: 0.85 gives
// dim 0.15 and glow 0, 1.5 gives dim 0 and glow 0.5. Dim stops at 0.7 and glow at 1, so the
// picture is never fully covered in black.
void PlayerExtras::applyVideoBrightness() {
  double b = vc_.videoBrightness();
  double dim = 0, glow = 0;
  if (std::isfinite(b)) {
    double v = std::round(b * 20) / 20;
    if (v <= 0.3) {
      dim = 0.7;
    } else if (v > 2) {
      glow = 1;
    } else {
      dim = std::max(0.0, 1 - v);
      glow = std::max(0.0, v - 1);
    }
  }
  videoDim_ = dim;
  videoGlow_ = glow;
  long p = std::lround(b * 100);
  brightSymbol_ = p < 100 ? "sun.min" : "sun.max";
  // Empty at 100%, so the button carries a number only while the picture is altered.
  brightTitle_ = p == 100 ? "" : " " + std::to_string(p) + "%";
  brightMenu_ = {L("画面亮度（上下拖左半边画面 / ⇧↑↓）", "Picture brightness (drag left half up/down, ⇧↑↓)"), {}};
  for (double level : kBrightnessLevels) {
    player::MenuAction a;
    a.title = level == 1.0 ? L("100%（原始）", "100% (original)") : percent(level);
    // The tolerance absorbs floating-point error and is far below the gap between levels, so at
    // most one row is ticked; 0.9 ticks none.
    a.checked = std::fabs(level - b) < 0.001;
    a.run = weakly(vc_, [level](PlayerVC& s) { s.extras().setVideoBrightness(level); });
    brightMenu_.actions.push_back(std::move(a));
  }
  // Title and menu are kept in the members even when there is no screen to hand them to.
  if (auto* s = vc_.screen()) {
    s->setVideoTone(dim, glow);
    s->setBrightnessButton(brightSymbol_, brightTitle_, brightMenu_);
  }
}

void PlayerExtras::showBrightnessHUD() {
  std::string n = std::to_string(std::lround(vc_.videoBrightness() * 100)) + "%";
  vc_.showHUD(L("\u2600\uFE0E 画面亮度 " + n, "\u2600\uFE0E Picture brightness " + n), 0.8);
}

// ------------------------------------------------------------ volume

void PlayerExtras::syncVolumeUI() {
  if (!vc_.desktopUI()) return;
  auto& p = vc_.player();
  // A muted player shows an empty bar.
  double shown = p.muted() ? 0.0 : p.volume();
  // Tested in rising order, so each line needs only its upper bound: 0.2 shows one wave, 0.5 two,
  // 0.8 three.
  volSymbol_ = (p.muted() || shown == 0) ? "speaker.slash.fill"
               : shown < 0.34            ? "speaker.wave.1.fill"
               : shown < 0.67            ? "speaker.wave.2.fill"
                                         : "speaker.wave.3.fill";
  volShown_ = std::clamp(std::isfinite(shown) ? shown : 0.0, 0.0, 1.0);
  if (auto* s = vc_.screen()) s->setVolumeUI(volSymbol_, volShown_, percent(volShown_));
}

// Any change of volume unmutes. A positive step snaps to its multiples: 0.53 with step 0.05 is
// 10.6 steps, rounded to 11, so 0.55. A step of 0 takes the volume as given, and a result that is
// not finite becomes 0.
void PlayerExtras::setVolume(float volume, float step) {
  auto& p = vc_.player();
  p.setMuted(false);
  float v = step > 0 ? std::round(volume / step) * step : volume;
  v = std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f;
  p.setVolume(v);
  // Stores what the player reports after the change rather than the value passed to it.
  player::prefs::kVolume.set(defaults(), static_cast<double>(p.volume()));
  syncVolumeUI();
  vc_.showHUD(L("音量 " + percent(p.volume()), "Volume " + percent(p.volume())), 0.8);
}

void PlayerExtras::toggleMute() {
  auto& p = vc_.player();
  // A volume of 0 counts as muted, so the toggle then brings sound back instead of muting further.
  if (p.muted() || p.volume() == 0) {
    p.setMuted(false);
    // Unmuting alone would stay silent at volume 0, so it goes to half, which is stored. Above 0
    // the earlier level simply returns, and muting itself is not stored.
    if (p.volume() == 0) {
      p.setVolume(0.5f);
      player::prefs::kVolume.set(defaults(), 0.5);
      syncVolumeUI();
    }
  } else {
    p.setMuted(true);
  }
  syncVolumeUI();
  vc_.showHUD(p.muted() ? L("静音", "Muted") : L("取消静音", "Unmuted"), 0.8);
}

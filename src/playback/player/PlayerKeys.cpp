// The shortcut table and key matching, and the controller's commands for the keys (speed steps).
#include "playback/player/PlayerKeys.h"

#include <algorithm>

#include "playback/player/PlayerVC.h"
#include "platform/Shared.h"

namespace player {

std::vector<KeyCommand> keyCommands() {
  using enum Key;
  using A = KeyAction;
  return {
      {space, false, L("播放/暂停", "Play/Pause"), A::play},
      {k, false, L("播放/暂停", "Play/Pause"), A::play},
      {left, false, L("后退 10 秒", "Back 10s"), A::back},
      {right, false, L("快进 10 秒", "Forward 10s"), A::fwd},
      {j, false, L("后退 10 秒", "Back 10s"), A::back},
      {l, false, L("快进 10 秒", "Forward 10s"), A::fwd},
      {left, true, L("后退 60 秒", "Back 60s"), A::back60},
      {right, true, L("快进 60 秒", "Forward 60s"), A::fwd60},
      {up, false, L("音量 +", "Volume up"), A::volUp},
      {down, false, L("音量 -", "Volume down"), A::volDown},
      {up, true, L("画面调亮", "Brighter picture"), A::brighter},
      {down, true, L("画面调暗", "Dimmer picture"), A::dimmer},
      {m, false, L("静音", "Mute"), A::mute},
      {f, false, L("全屏", "Full screen"), A::full},
      {escape, false, L("退出全屏/关闭", "Exit full screen / close"), A::esc},
      {n, false, L("下一集", "Next episode"), A::next},
      {c, false, L("字幕开关", "Subtitles on/off"), A::subs},
      {bracketLeft, false, L("减速", "Slower"), A::slower},
      {bracketRight, false, L("加速", "Faster"), A::faster},
  };
}

std::optional<KeyAction> matchKey(Key key, bool shift) {
  for (const auto& c : keyCommands())
    if (c.key == key && c.shift == shift) return c.action;
  return std::nullopt;
}

}  // namespace player

// ------------------------------------------------------------ the commands

void PlayerVC::perform(player::KeyAction action) {
  // The screen lock holds the keys too: only its button unlocks. The desktop
  // layout shows no lock button, so nothing there may hold the keys.
  if (locked_ && !desktopUI_) return;
  using A = player::KeyAction;
  PlayerExtras& x = extras();
  switch (action) {
    case A::play: x.togglePlay(); return;
    case A::back: skip(-10); break;
    case A::fwd: skip(10); break;
    case A::back60: skip(-60); break;
    case A::fwd60: skip(60); break;
    case A::volUp: x.setVolume(player().volume() + 0.1f, 0.05f); break;
    case A::volDown: x.setVolume(player().volume() - 0.1f, 0.05f); break;
    case A::brighter: x.setVideoBrightness(videoBrightness() + 0.1); return;
    case A::dimmer: x.setVideoBrightness(videoBrightness() - 0.1); return;
    case A::mute: x.toggleMute(); return;
    case A::full: x.toggleFullScreen(); return;
    case A::esc: x.escape(); return;
    case A::next: x.playNext(); return;
    case A::subs: x.subtitlesKey(); return;
    case A::slower: x.setRate(nextSpeedDown(rate())); return;
    case A::faster: x.setRate(nextSpeedUp(rate())); return;
  }
  // Seeking and volume keys bring the controls up for a while.
  showControls(true);
}

namespace {
constexpr float kSpeeds[] = {0.5f, 0.75f, 1.0f, 1.25f, 1.5f, 2.0f, 3.0f};
constexpr int kSpeedCount = 7;
// The first speed not below the rate (less a little); the 1x position when
// the rate is above the list.
int speedIndex(float rate) {
  int i = 0;
  while (i < kSpeedCount && kSpeeds[i] < rate - 0.001f) ++i;
  return i == kSpeedCount ? 2 : i;
}
}  // namespace

float PlayerVC::nextSpeedUp(float rate) { return kSpeeds[std::min(speedIndex(rate) + 1, kSpeedCount - 1)]; }
float PlayerVC::nextSpeedDown(float rate) { return kSpeeds[std::max(speedIndex(rate) - 1, 0)]; }

void PlayerExtras::toggleFullScreen() {
  if (auto* h = vc_.players().host()) h->toggleFullScreen();
}

void PlayerExtras::escape() {
  auto* h = vc_.players().host();
  if (h && h->isFullScreen()) {
    toggleFullScreen();
    return;
  }
  if (vc_.pipActive()) stopPip();
  if (h) h->dismiss(vc_);
}

void PlayerExtras::playNext() {
  auto next = vc_.nextItem();
  if (!next) {
    vc_.showHUD(L("已经是最后一集", "No next episode"), 1);
    return;
  }
  vc_.load(*next);
  vc_.showHUD(L("下一集", "Next episode"), 1);
}

void PlayerExtras::togglePlay() {
  auto& p = vc_.player();
  if (p.timeControlStatus() != media::TimeControl::paused) {
    p.pause();
    vc_.showControls(false);
  } else {
    vc_.playPressed();
  }
}

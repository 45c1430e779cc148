// What the player screen's sources share (internal to the player's Qt screen):
// texts as QStrings and slots that reach the controller through a weak
// reference.
#pragma once

#include <QString>

#include <memory>
#include <string>
#include <utility>

#include "playback/player/PlayerVC.h"

namespace playerui {

inline QString q(const std::string& s) { return QString::fromStdString(s); }

// The bottom bar's measures: its margins in the screen, the width of its
// icon buttons, the volume bar's width, the left group's spacing and the gap
// before the volume bar, the spacing of the row and of its right group.
constexpr int kBarMargin = 16;
constexpr int kBarIconWidth = 32;
constexpr int kVolumeBarWidth = 84;
constexpr int kLeftSpacing = 18;
constexpr int kVolumeGap = 6;
constexpr int kRowSpacing = 12;
constexpr int kRightSpacing = 20;
// The least height of the screen: both bars with a band of picture between.
constexpr int kMinimumScreenHeight = 240;

// A slot that runs `fn` on the controller while it lives.
template <class Fn>
auto onController(std::weak_ptr<PlayerVC> vc, Fn fn) {
  return [w = std::move(vc), fn] {
    if (auto s = w.lock()) fn(*s);
  };
}

}  // namespace playerui

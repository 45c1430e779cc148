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

// A slot that runs `fn` on the controller while it lives.
template <class Fn>
auto onController(std::weak_ptr<PlayerVC> vc, Fn fn) {
  return [w = std::move(vc), fn] {
    if (auto s = w.lock()) fn(*s);
  };
}

}  // namespace playerui

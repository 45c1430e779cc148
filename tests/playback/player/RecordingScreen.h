// A player screen that keeps what the controller last told it, with a view
// size and a text measure the test chooses.
#pragma once

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "playback/player/PlayerPorts.h"

namespace testsupport {

struct RecordingScreen final : player::Screen {
  // ---- set by the test
  player::SizeF size{1280, 720};
  // Every character is 10 wide and a line is 1.25 × the font high; wraps at the width.
  player::SizeF measureSubtitle(const std::string& text, double fontPx, double width) const override {
    double w = 10.0 * static_cast<double>(text.size());
    double lines = w > width ? std::ceil(w / width) : 1;
    return {std::min(w, width), lines * fontPx * 1.25};
  }
  player::SizeF viewSize() const override { return size; }

  // ---- recorded
  double dim = -1, glow = -1;
  std::string brightSymbol, brightTitle;
  player::MenuSpec brightMenu;
  std::string volSymbol, volAccessibility;
  double volValue = -1;
  std::string speedTitle;
  player::MenuSpec speedMenu;
  std::string ccTitle;
  bool ccMenuOnClick = true;
  player::MenuSpec ccMenu;
  int ccMenuSets = 0;
  std::string subText;
  bool subVisible = false;
  std::optional<player::SubtitleLayout> subLayout;
  std::vector<player::Alert> alerts;
  bool controlsVisible = true;
  std::vector<std::string> huds;  // every message shown, in order

  void setHud(const std::string& text, double opacity) override {
    if (opacity > 0) huds.push_back(text);
  }

  void setVideoTone(double d, double g) override {
    dim = d;
    glow = g;
  }
  void setBrightnessButton(const std::string& s, const std::string& t, const player::MenuSpec& m) override {
    brightSymbol = s;
    brightTitle = t;
    brightMenu = m;
  }
  void setVolumeUI(const std::string& s, double v, const std::string& a) override {
    volSymbol = s;
    volValue = v;
    volAccessibility = a;
  }
  void setSpeedButton(const std::string& t, const player::MenuSpec& m) override {
    speedTitle = t;
    speedMenu = m;
  }
  void setSubtitleButton(const std::string& t, bool onClick) override {
    ccTitle = t;
    ccMenuOnClick = onClick;
  }
  void setSubtitleMenu(const player::MenuSpec& m) override {
    ccMenu = m;
    ++ccMenuSets;
  }
  void setSubtitleText(const std::string& t) override { subText = t; }
  void setSubtitleVisible(bool v) override { subVisible = v; }
  bool subtitleVisible() const override { return subVisible; }
  void setSubtitleLayout(const player::SubtitleLayout& l) override { subLayout = l; }
  void presentAlert(const player::Alert& a) override { alerts.push_back(a); }
  void setControlsVisible(bool v, bool) override { controlsVisible = v; }
};

// The messages among `huds` that act on a title's end or outro: the next
// episode's countdown, or "Finished".
inline std::vector<std::string> endings(const std::vector<std::string>& huds) {
  std::vector<std::string> out;
  for (const auto& h : huds)
    if (h == "Finished" || h.find("Next episode in 3s") != std::string::npos) out.push_back(h);
  return out;
}

// The entry of a menu with this title (searching submenus too), or null.
inline const player::MenuAction* findAction(const player::MenuSpec& m, const std::string& title) {
  std::vector<const std::vector<player::MenuAction>*> todo{&m.actions};
  while (!todo.empty()) {
    auto* list = todo.back();
    todo.pop_back();
    for (const auto& a : *list) {
      if (a.title == title) return &a;
      if (a.submenu) todo.push_back(&a.children);
    }
  }
  return nullptr;
}

}  // namespace testsupport

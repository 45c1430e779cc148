// A screen for controller tests with a fixed layout, recording the preview
// box, the preview engine, the button symbols and the pointer hiding.
#pragma once

#include <string>
#include <vector>

#include "playback/player/PlayerPorts.h"

namespace testsupport {

// A 1280 by 720 screen whose seek bar runs from x 16, 1248 wide, with its
// bars' edges at 54 and 640.
struct GeometryScreen final : player::Screen {
  std::string fillSymbol, lockSymbol;
  std::vector<std::pair<bool, bool>> controls;  // (visible, locked) as shown
  std::vector<double> seekValues;
  void setFillSymbol(const std::string& s) override { fillSymbol = s; }
  void setLockSymbol(const std::string& s) override { lockSymbol = s; }
  void setControlsVisible(bool v, bool l) override { controls.push_back({v, l}); }
  void setSeek(double f, const std::string&) override { seekValues.push_back(f); }
  player::ScreenGeometry geo;
  struct Preview {
    bool shown;
    double x;
    std::string time;
  };
  std::vector<Preview> previews;
  std::vector<media::MediaPlayer*> engines;
  int pointerHides = 0;
  bool active = true;
  GeometryScreen() {
    geo.width = 1280;
    geo.height = 720;
    geo.seekBarLeft = 16;
    geo.seekBarWidth = 1248;
    geo.topBarBottom = 54;
    geo.bottomBarTop = 640;
  }
  player::ScreenGeometry layoutGeometry() const override { return geo; }
  void setPreview(bool shown, double x, const std::string& t) override { previews.push_back({shown, x, t}); }
  void setPreviewEngine(media::MediaPlayer* e) override { engines.push_back(e); }
  void hidePointerUntilMoved() override { ++pointerHides; }
  bool applicationActive() const override { return active; }
  bool previewShown() const { return !previews.empty() && previews.back().shown; }
};

}  // namespace testsupport

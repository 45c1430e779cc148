// The scrub track and its fraction maths, double clicks, the hover quiet zone, subtitle centring.
#include "playback/player/ViewGeometry.h"

#include <algorithm>
#include <cmath>

namespace player {

// Small stateless conversions for the player's bars and boxes, plus two little state holders.
// scrubX() and scrubFraction() both take their track from scrubTrack(), so they undo each other
// within it: in a bar 220 wide, 0.25 is x 60 and back.
RectF scrubTrack(double barWidth, double barHeight) {
  return RectF{10, barHeight / 2 - 2, std::max(barWidth - 20, 1.0), 4};
}

double scrubValue(double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; }

double scrubX(double fraction, double barWidth) {
  RectF t = scrubTrack(barWidth, 0);
  return t.x + scrubValue(fraction) * t.width;
}

double scrubFraction(double x, double barWidth) {
  RectF t = scrubTrack(barWidth, 0);
  return scrubValue((x - t.x) / t.width);
}

bool DoubleClickDetector::click(double time, PointF p) {
  if (lastTime && time >= *lastTime && time - *lastTime <= 0.35 && std::fabs(p.x - lastPoint.x) <= 12 &&
      std::fabs(p.y - lastPoint.y) <= 12) {
    // Forgetting the pair makes a third quick click start anew instead of counting as another
    // double click.
    lastTime.reset();
    return true;
  }
  lastTime = time;
  lastPoint = p;
  return false;
}

bool ScrubHoverGate::quiet(double x) const { return quietAt && std::fabs(x - *quietAt) <= 24; }

PointF subtitleCenter(PointF p, RectF r, SizeF s) {
  // Half sizes are capped at those of r, so an oversized box ends up centred and the limits below
  // never cross.
  double hw = std::min(r.width, s.width) / 2, hh = std::min(r.height, s.height) / 2;
  double x = r.x + r.width * p.x, y = r.y + r.height * p.y;
  x = std::min(std::max(x, r.x + hw), r.maxX() - hw);
  y = std::min(std::max(y, r.y + hh), r.maxY() - hh);
  return PointF{x, y};
}

}  // namespace player

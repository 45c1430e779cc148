// Plain geometry of the player's small views: the scrub bar's track, the
// desktop double click, the seek bar's hover quiet zone and the subtitle box
// placement.
#pragma once

#include <optional>

namespace player {

struct PointF {
  double x = 0, y = 0;
  bool operator==(const PointF&) const = default;
};
struct SizeF {
  double width = 0, height = 0;
};
struct RectF {
  double x = 0, y = 0, width = 0, height = 0;
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
};

// The phases of a drag of the seek or volume bar.
enum class ScrubPhase { began, moved, ended, cancelled };

// The scrub bar's track inside a bar of the given size: 10 in from the left,
// 20 narrower (at least 1 wide), 4 high, centred vertically.
RectF scrubTrack(double barWidth, double barHeight);
// Horizontal position of a fraction (non-finite counts as 0, clamped 0 ... 1).
double scrubX(double fraction, double barWidth);
// Fraction for a horizontal position in the bar, clamped 0 ... 1.
double scrubFraction(double x, double barWidth);
// A value stored by the bar: non-finite becomes 0, others are clamped 0 ... 1.
double scrubValue(double v);

// Two clicks within 0.35 s and 12 points on each axis make a double click.
struct DoubleClickDetector {
  std::optional<double> lastTime;
  PointF lastPoint;
  bool click(double time, PointF p);
};

// The seek bar's x where the last slider drag ended; no hover preview within
// 24 points of it.
struct ScrubHoverGate {
  std::optional<double> quietAt;
  bool quiet(double x) const;
};

// Centre of a box of size `s` for a point of fractions `p` of `r`, moved so
// that the box stays inside `r` (a box larger than r is centred in it).
PointF subtitleCenter(PointF p, RectF r, SizeF s);

}  // namespace player

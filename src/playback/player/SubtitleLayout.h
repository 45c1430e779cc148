// Placement of the subtitle box over the picture: its text size from the
// picture's height, its place (above the band of burnt-in subtitles, at the top
// of the picture, or where the user dragged it) and the bounds of a drag.
// Plain geometry; the screen applies the result.
#pragma once

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "playback/player/ViewGeometry.h"

namespace player {

// Where the subtitle box goes, in the player view's coordinates.
struct SubtitleLayout {
  double fontPx = 17;      // semibold system font of this pixel size
  double centerX = 0;      // the box centre's offset from the view's horizontal middle
  bool anchorTop = false;  // y is the box's top edge (else its bottom edge)
  double y = 300;
  double maxWidth = 10000;  // besides 0.86 of the view's width
  bool operator==(const SubtitleLayout&) const = default;
};

struct SubtitleLayoutInput {
  SizeF view;
  RectF picture;         // where the picture is drawn (empty before the first frame)
  double safeTop = 0;    // the view's top inset kept clear by the system
  double sizeScale = 1;  // 0.8, 1 or 1.3 by the size level
  long long position = 0;  // 0 above the burnt-in band, 1 top of the picture
  std::optional<PointF> dragged;  // fractions of the drag bounds
};

// The text's size set in `fontPx` and wrapped at `width`.
using MeasureText = std::function<SizeF(double fontPx, double width)>;

// The picture within the view, inset by 8; the view inset by 8 when the
// picture is off the view or 20 or less in either direction.
RectF subtitleDragBounds(SizeF view, RectF picture);

// The remembered dragged position: an array of exactly two finite numbers,
// clamped to 0 ... 1; anything else is none.
std::optional<PointF> storedSubtitlePosition(const nlohmann::json& value);

// The fractions of the drag bounds for a box centre, clamped to 0 ... 1.
PointF subtitleDragFraction(PointF centre, RectF bounds);

SubtitleLayout layoutSubtitle(const SubtitleLayoutInput& in, const MeasureText& measure);

}  // namespace player

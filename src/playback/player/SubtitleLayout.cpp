// The subtitle box's text size and place, its drag bounds, and dragged places as stored fractions.
#include "playback/player/SubtitleLayout.h"

#include <algorithm>
#include <cmath>

#include "playback/player/PlayerPrefs.h"

namespace player {

namespace {
// Computes the subtitle box's place in view coordinates from the picture, the view and the user's
// settings. Dragging and layout share the same drag bounds, so a place stored as fractions by one
// is turned back into points by the other, whatever the view's size has become. A dragged place
// takes precedence over the top and bottom positions.
RectF intersect(RectF a, RectF b) {
  double x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  double x1 = std::min(a.maxX(), b.maxX()), y1 = std::min(a.maxY(), b.maxY());
  // Rectangles that only touch or lie apart give an empty one, never negative sizes.
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}
}  // namespace

RectF subtitleDragBounds(SizeF view, RectF picture) {
  RectF bounds{0, 0, view.width, view.height};
  RectF r = intersect(picture, bounds);
  // Written as a negation so that a NaN size also falls back to the whole view.
  if (!(r.width > 20 && r.height > 20)) r = bounds;
  return {r.x + 8, r.y + 8, r.width - 16, r.height - 16};
}

std::optional<PointF> storedSubtitlePosition(const nlohmann::json& value) {
  auto p = prefs::kSubtitlePosition.decode(value);
  if (!p) return std::nullopt;
  return PointF{(*p)[0], (*p)[1]};
}

PointF subtitleDragFraction(PointF centre, RectF bounds) {
  double x = bounds.width > 0 ? (centre.x - bounds.x) / bounds.width : 0;
  double y = bounds.height > 0 ? (centre.y - bounds.y) / bounds.height : 0;
  auto c = [](double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; };
  return {c(x), c(y)};
}

SubtitleLayout layoutSubtitle(const SubtitleLayoutInput& in, const MeasureText& measure) {
  RectF r = in.picture;
  if (!(r.height > 10)) r = {0, 0, in.view.width, in.view.height};
  SubtitleLayout out;
  // A picture 400 high gives 18 px; one 720 high would give 32.4 and is held at 22. The user's
  // scale comes after the clamp and may leave this range.
  double base = std::clamp(r.height * 0.045, 14.0, 22.0);
  out.fontPx = base * in.sizeScale;
  out.centerX = 0;
  RectF b = subtitleDragBounds(in.view, in.picture);
  out.maxWidth = std::max(b.width, 1.0);

  if (in.dragged) {
    double w = std::min(0.86 * in.view.width, b.width);
    // The text wraps 16 narrower than the box, which gets that 16 back as side padding and 6 in
    // height, so the centring below works with the full box.
    SizeF text = measure ? measure(out.fontPx, std::max(w - 16, 1.0)) : SizeF{};
    SizeF box{std::min(text.width + 16, w), text.height + 6};
    PointF c = subtitleCenter(*in.dragged, b, box);
    out.centerX = c.x - in.view.width / 2;
    out.anchorTop = true;
    out.y = c.y - box.height / 2;
    return out;
  }
  if (in.position == 1) {
    // The larger margin applies when the picture reaches up under a tall system inset.
    double margin = (in.safeTop > 30 && r.y < 30) ? 30 : 8;
    out.anchorTop = true;
    out.y = r.y + std::max(margin, 0.05 * r.height);
    return out;
  }
  out.anchorTop = false;
  // The box's bottom edge: a picture 500 high at y 0 gives 420.
  out.y = r.maxY() - 0.16 * r.height;
  return out;
}

}  // namespace player

// The bottom bar's fitting steps: icons alone first, then shares of the room for elided labels.
#include "playback/screen/BarFit.h"

#include <QFontMetrics>
#include <QToolButton>

#include <algorithm>
#include <numeric>
#include <tuple>

namespace barfit {

namespace {
// Fits a row of tool buttons by measuring each one's real size hint, split into label and the
// rest. fit() tries full labels, then icons alone, and finally lets shareWidths() divide the
// remaining room among the labels. The full label lives in a dynamic property, because the
// button's own text may be an elided form from an earlier fit.
constexpr const char* kLabel = "barLabel";

QString labelOf(const QToolButton* b) {
  const QVariant v = b->property(kLabel);
  return v.isValid() ? v.toString() : b->text();
}

}  // namespace

std::vector<int> shareWidths(const std::vector<int>& natural, int room) {
  std::vector<int> out(natural.size(), 0);
  std::vector<size_t> order(natural.size());
  std::iota(order.begin(), order.end(), 0);
  // Going from narrowest to widest passes on what short labels leave over: 100, 20 and 60 in a
  // room of 150 get 70, 20 and 60.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return natural[a] < natural[b]; });
  int left = std::max(room, 0);
  for (size_t i = 0; i < order.size(); ++i) {
    const int share = left / static_cast<int>(order.size() - i);
    out[order[i]] = std::min(natural[order[i]], share);
    left -= out[order[i]];
  }
  return out;
}

void setLabel(QToolButton* button, const QString& text) {
  button->setProperty(kLabel, text);
  button->setText(text);
}

int minimumWidth(QToolButton* b) {
  const Qt::ToolButtonStyle style = b->toolButtonStyle();
  const QString text = b->text();
  // Style and font must be applied before a size hint is read.
  b->ensurePolished();
  int w = 0;
  if (!b->icon().isNull()) {
    b->setToolButtonStyle(Qt::ToolButtonIconOnly);
    w = b->sizeHint().width() + 1;
  } else {
    const QString label = labelOf(b);
    const QString shortest = label.size() > 3 ? label.left(2) + QChar(0x2026) : label;
    b->setToolButtonStyle(Qt::ToolButtonTextOnly);
    b->setText(shortest);
    w = b->sizeHint().width() + 1;
  }
  // The measuring changed style and text on the button itself, so both are put back.
  b->setToolButtonStyle(style);
  b->setText(text);
  return w;
}

void fit(const std::vector<QToolButton*>& buttons, int room) {
  std::vector<QToolButton*> shown;
  // isHidden() rather than visibility, so buttons in a window not yet shown are still fitted.
  for (auto* b : buttons)
    if (!b->isHidden()) shown.push_back(b);
  auto natural = [&](bool iconsAlone) {
    std::vector<int> chromeW, textW;
    for (auto* b : shown) {
      const bool iconOnly = iconsAlone && !b->icon().isNull();
      b->ensurePolished();
      b->setToolButtonStyle(iconOnly ? Qt::ToolButtonIconOnly
                                     : (b->icon().isNull() ? Qt::ToolButtonTextOnly : Qt::ToolButtonTextBesideIcon));
      // The full label goes back in before measuring; otherwise a label once elided could never
      // grow again.
      b->setText(labelOf(b));
      // One pixel more than the text's advance: the style rounds the text up.
      const int text = iconOnly ? 0 : b->fontMetrics().horizontalAdvance(b->text()) + 1;
      // What the button needs besides its label, such as padding and icon, with one pixel spare.
      // This part is not shrunk when room is short.
      chromeW.push_back(b->sizeHint().width() - text + 1);
      textW.push_back(text);
    }
    return std::make_pair(chromeW, textW);
  };
  std::vector<int> chromeW, textW;
  std::tie(chromeW, textW) = natural(false);
  auto total = [&] {
    return std::accumulate(chromeW.begin(), chromeW.end(), 0) + std::accumulate(textW.begin(), textW.end(), 0);
  };
  if (total() > room) std::tie(chromeW, textW) = natural(true);
  std::vector<int> widths = textW;
  // If the fixed parts alone exceed the room, shareWidths() takes the negative rest as 0 and the
  // buttons still overrun it.
  if (total() > room) widths = shareWidths(textW, room - std::accumulate(chromeW.begin(), chromeW.end(), 0));
  for (size_t i = 0; i < shown.size(); ++i) {
    QToolButton* b = shown[i];
    if (b->toolButtonStyle() != Qt::ToolButtonIconOnly) {
      const QString label = labelOf(b);
      // One pixel less than the share, matching the pixel added to the text when it was measured.
      b->setText(widths[i] >= textW[i] ? label : b->fontMetrics().elidedText(label, Qt::ElideRight, widths[i] - 1));
    }
    b->setFixedWidth(chromeW[i] + widths[i]);
  }
}

}  // namespace barfit

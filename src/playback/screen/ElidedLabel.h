// A one-line label that ends its text in "…" when the text is wider than the
// label, so a long title is never cut through a letter; text() keeps the
// whole text, and the tool tip shows it while it is shortened.
#pragma once

#include <QLabel>
#include <QPainter>
#include <QStyle>

#include <algorithm>

class ElidedLabel final : public QLabel {
 public:
  explicit ElidedLabel(QWidget* parent = nullptr) : QLabel(parent) { setTextFormat(Qt::PlainText); }

  void setFullText(const QString& text) {
    setText(text);
    refreshToolTip();
  }
  // What the label draws now.
  QString shownText() const {
    return fontMetrics().elidedText(text(), Qt::ElideRight, std::max(contentsRect().width(), 0));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    style()->drawItemText(&p, contentsRect(), int(alignment()) | Qt::TextSingleLine, palette(), isEnabled(),
                          shownText(), foregroundRole());
  }
  void resizeEvent(QResizeEvent* e) override {
    QLabel::resizeEvent(e);
    refreshToolTip();
  }

 private:
  void refreshToolTip() { setToolTip(shownText() == text() ? QString() : text()); }
};

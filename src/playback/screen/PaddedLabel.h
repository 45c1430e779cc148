// A label with insets around its text (8/14/8/14 unless changed), on a rounded
// translucent background. Its text is always plain: subtitle lines come from
// other users through the shared service and are never read as markup.
#pragma once

#include <QLabel>
#include <QMargins>

class PaddedLabel final : public QLabel {
 public:
  explicit PaddedLabel(QWidget* parent = nullptr) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setInset(QMargins(14, 8, 14, 8));
  }
  void setInset(const QMargins& m) {
    inset_ = m;
    setContentsMargins(m);
    updateGeometry();
  }
  const QMargins& inset() const { return inset_; }

 private:
  QMargins inset_;
};

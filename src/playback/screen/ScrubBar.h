// The slider of the playback position (and, on the desktop, of the volume):
// a track, a filled part and a round knob that grows while dragged.
#pragma once

#include <QColor>
#include <QWidget>

#include <functional>
#include <optional>

class ScrubBar final : public QWidget {
  Q_OBJECT
 public:
  enum class Phase { began, moved, ended, cancelled };

  explicit ScrubBar(QWidget* parent = nullptr);

  std::function<void(Phase, double)> onScrub;
  std::function<void(int)> onAccessibilityStep;
  // The pointer over the bar without a drag: inside with its x, or left.
  // Setting it turns on pointer tracking.
  void setOnHover(std::function<void(bool inside, double x)> fn);
  // After the bar moved under a pointer that did not (the window resized,
  // went full screen, the row was laid out anew): the window system tells of
  // the pointer only when it moves, so a hover in progress is told again, at
  // the pointer's new x over the bar, or as left when the bar is no longer
  // under it.
  void refreshHover();

  double value() const { return value_; }
  // Non-finite values count as 0; others are clamped to 0 ... 1.
  void setValue(double v);
  bool isScrubbing() const { return scrubbing_; }
  void setFillColor(const QColor& c);

  void press(double fraction);
  void drag(double fraction);
  void end(std::optional<double> fraction);
  void cancel();
  double x(double fraction) const;
  // Assistive technology's increment and decrement (see the accessible
  // interface in ScrubBar.cpp): onAccessibilityStep with +1 or -1.
  void accessibilityIncrement();
  void accessibilityDecrement();

  QSize sizeHint() const override { return {200, 40}; }
  QSize minimumSizeHint() const override { return {40, 40}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  void hideEvent(QHideEvent*) override;
  void leaveEvent(QEvent*) override;
  void changeEvent(QEvent*) override;
  void moveEvent(QMoveEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  double fractionAt(double px) const;
  double value_ = 0;
  bool scrubbing_ = false;
  QColor fill_{255, 149, 0};
  std::function<void(bool, double)> onHover_;
  bool hovering_ = false;  // a hover was told and its leave was not
};

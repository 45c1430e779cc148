// The scrub bar's painting, pointer and key input, drag phases and its accessibility interface.
#include "playback/screen/ScrubBar.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "playback/player/ViewGeometry.h"
#include "platform/Shared.h"

namespace {

// The bar as assistive technology sees it: an adjustable slider whose
// increase and decrease actions step it, valued by its description.
class ScrubBarAccessible final : public QAccessibleWidget {
 public:
  explicit ScrubBarAccessible(ScrubBar* bar) : QAccessibleWidget(bar, QAccessible::Slider) {}
  QStringList actionNames() const override { return {increaseAction(), decreaseAction()}; }
  void doAction(const QString& name) override {
    auto* bar = static_cast<ScrubBar*>(widget());
    if (name == increaseAction())
      bar->accessibilityIncrement();
    else if (name == decreaseAction())
      bar->accessibilityDecrement();
  }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return widget()->accessibleDescription();
    return QAccessibleWidget::text(t);
  }
};

// Returning null leaves other classes to Qt's remaining factories and its default interface.
QAccessibleInterface* scrubBarAccessible(const QString& className, QObject* object) {
  if (className == QLatin1String("ScrubBar") && object && object->isWidgetType())
    return new ScrubBarAccessible(static_cast<ScrubBar*>(object));
  return nullptr;
}

}  // namespace

ScrubBar::ScrubBar(QWidget* parent) : QWidget(parent) {
  // A static local is initialised once, so the factory is installed once however many bars are
  // made.
  static const bool factoryInstalled = (QAccessible::installFactory(scrubBarAccessible), true);
  (void)factoryInstalled;
  // Clicks and Tab leave the keyboard focus where it is.
  setFocusPolicy(Qt::NoFocus);
  setAccessibleName(QString::fromStdString(L("播放进度", "Playback position")));
  setCursor(Qt::PointingHandCursor);
}

// The value is normalised before the comparison: at 1, setValue(1.7) becomes 1 and returns without
// a repaint. onScrub is not called, so a value set from code does not look like a drag.
void ScrubBar::setValue(double v) {
  double n = player::scrubValue(v);
  if (n == value_) return;
  value_ = n;
  update();
}

void ScrubBar::setFillColor(const QColor& c) {
  fill_ = c;
  update();
}

double ScrubBar::x(double fraction) const { return player::scrubX(fraction, width()); }
double ScrubBar::fractionAt(double px) const { return player::scrubFraction(px, width()); }

// Sets value_ directly instead of through setValue, whose early return would skip the repaint when
// the value is unchanged; the knob has to grow even then. scrubbing_ is set before the callback,
// so a handler sees isScrubbing() as true.
void ScrubBar::press(double f) {
  scrubbing_ = true;
  value_ = player::scrubValue(f);
  update();
  if (onScrub) onScrub(Phase::began, value_);
}

// Ignored unless press() came first. Phase::moved is reported even when the value did not change.
void ScrubBar::drag(double f) {
  if (!scrubbing_) return;
  setValue(f);
  if (onScrub) onScrub(Phase::moved, value_);
}

// With a position, the receiver gets moved and then ended with the same value; without one, the
// last value stands. Once the drag is over, a further call does nothing.
void ScrubBar::end(std::optional<double> f) {
  if (f) drag(*f);
  if (!scrubbing_) return;
  scrubbing_ = false;
  update();
  if (onScrub) onScrub(Phase::ended, value_);
}

// value_ stays where the drag left it: nothing here brings back the value from before the press.
void ScrubBar::cancel() {
  if (!scrubbing_) return;
  scrubbing_ = false;
  update();
  if (onScrub) onScrub(Phase::cancelled, value_);
}

void ScrubBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  auto t = player::scrubTrack(width(), height());
  QRectF track(t.x, t.y, t.width, t.height);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 255, 255, 77));
  p.drawRoundedRect(track, 2, 2);
  double kx = x(value_);
  p.setBrush(fill_);
  // A knob position left of the track's start would make the width negative, so it stops at 0.
  p.drawRoundedRect(QRectF(t.x, t.y, std::max(kx - t.x, 0.0), t.height), 2, 2);
  double knob = scrubbing_ ? 20 : 14;
  QPointF c(kx, t.y + t.height / 2);
  p.setBrush(QColor(0, 0, 0, 90));
  // A soft shadow half a pixel lower and one wider than the knob: radius 8 under 7 at rest, 11
  // under 10 while dragging.
  p.drawEllipse(c + QPointF(0, 0.5), knob / 2 + 1, knob / 2 + 1);
  p.setBrush(Qt::white);
  p.drawEllipse(c, knob / 2, knob / 2);
}

void ScrubBar::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  press(fractionAt(e->position().x()));
}
void ScrubBar::mouseMoveEvent(QMouseEvent* e) {
  if (scrubbing_) {
    drag(fractionAt(e->position().x()));
    return;
  }
  // After a cancel the left button may still be down; such moves are neither a drag nor a hover.
  if (onHover_ && !(e->buttons() & Qt::LeftButton)) {
    hovering_ = true;
    onHover_(true, e->position().x());
  }
  e->ignore();  // the player tracks the pointer too
}
void ScrubBar::setOnHover(std::function<void(bool, double)> fn) {
  onHover_ = std::move(fn);
  // Without tracking, Qt sends moves only while a button is held. An empty function turns tracking
  // off again.
  setMouseTracking(static_cast<bool>(onHover_));
}
void ScrubBar::leaveEvent(QEvent*) {
  hovering_ = false;
  if (onHover_) onHover_(false, 0);
}
void ScrubBar::refreshHover() {
  if (!hovering_ || !onHover_) return;
  // The bar counts as under the pointer where a click there would reach it
  // (nothing above it, its controls not faded out).
  const QPoint at = QCursor::pos();
  if (isVisible() && QApplication::widgetAt(at) == this) {
    onHover_(true, mapFromGlobal(at).x());
    return;
  }
  hovering_ = false;
  onHover_(false, 0);
}
// Qt sends this only when the bar moves within its parent. When an ancestor moves instead,
// refreshHover() has to be called from outside.
void ScrubBar::moveEvent(QMoveEvent*) { refreshHover(); }
void ScrubBar::resizeEvent(QResizeEvent*) { refreshHover(); }
// If the drag was cancelled before the button came up, end() finds no scrub and reports nothing.
void ScrubBar::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) end(fractionAt(e->position().x()));
}
void ScrubBar::accessibilityIncrement() {
  if (onAccessibilityStep) onAccessibilityStep(1);
}
void ScrubBar::accessibilityDecrement() {
  if (onAccessibilityStep) onAccessibilityStep(-1);
}
// Up and Down are consumed only when a step handler is set; other keys go on to the base class.
void ScrubBar::keyPressEvent(QKeyEvent* e) {
  if (onAccessibilityStep && (e->key() == Qt::Key_Up || e->key() == Qt::Key_Down)) {
    onAccessibilityStep(e->key() == Qt::Key_Up ? 1 : -1);
    return;
  }
  QWidget::keyPressEvent(e);
}
// A hidden bar may miss the button's release, which would leave scrubbing_ set. Without a drag
// this does nothing.
void ScrubBar::hideEvent(QHideEvent*) { cancel(); }
void ScrubBar::changeEvent(QEvent* e) {
  // A drag whose window went to the background is over, without a result.
  if (e->type() == QEvent::ActivationChange && !isActiveWindow()) cancel();
  QWidget::changeEvent(e);
}

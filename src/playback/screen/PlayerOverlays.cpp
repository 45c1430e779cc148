// The layers over the picture: subtitle band, fading controls overlay, HUD, spinner, error and alerts.
#include "playback/screen/PlayerScreen.h"

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cmath>

#include "playback/screen/GradientView.h"
#include "playback/screen/PaddedLabel.h"
#include "playback/screen/PlayerScreenParts.h"

using playerui::q;

namespace player {

// The activity indicator: twelve fading spokes.
class Spinner final : public QWidget {
 public:
  // A parent's stylesheet or layout plays no part in the size: the widget is a fixed 48 by 48, and
  // placeMessages() only moves it to the middle. It starts hidden, with its timer stopped.
  explicit Spinner(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    timer_.setInterval(80);
    // Twelve steps of 80 ms bring the bright spoke round once in 960 ms. The modulo keeps step_
    // within 0 to 11, which paintEvent() relies on.
    connect(&timer_, &QTimer::timeout, this, [this] {
      step_ = (step_ + 1) % 12;
      update();
    });
    resize(48, 48);
    hide();
  }
  // The timer runs only while the spinner is wanted, so a hidden spinner causes no repaints;
  // running() reads the timer for the same reason.
  void setRunning(bool on) {
    if (on) {
      timer_.start();
      show();
    } else {
      timer_.stop();
      hide();
    }
  }
  bool running() const { return timer_.isActive(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(width() / 2.0, height() / 2.0);
    for (int i = 0; i < 12; ++i) {
      // Age counts how many steps ago a spoke was the leading one. Adding 12 keeps the left side
      // of % from going negative: with step_ 2 and spoke 5 the age is 9, so alpha is 255 - 162 =
      // 93. The oldest, age 11, still has alpha 57.
      int age = (step_ - i + 12) % 12;
      QColor c(255, 255, 255, 255 - age * 18);
      p.setPen(QPen(c, 4, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(0, -11), QPointF(0, -20));
      // The rotation accumulates, so the same upward line lands 30 degrees further on each pass
      // and twelve passes close the circle.
      p.rotate(30);
    }
  }

 private:
  QTimer timer_;
  int step_ = 0;
};

}  // namespace player

void PlayerScreen::buildSubtitleBand() {
  subLabel_ = new PaddedLabel(this);
  subLabel_->setInset(QMargins(8, 3, 8, 3));
  subLabel_->setStyleSheet("color: white; background: rgba(0,0,0,115); border-radius: 6px;");
  subLabel_->setAlignment(Qt::AlignCenter);
  subLabel_->setWordWrap(true);
  subLabel_->hide();
  subLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void PlayerScreen::buildControlsOverlay() {
  overlay_ = new QWidget(this);
  overlay_->setAttribute(Qt::WA_TransparentForMouseEvents, false);
  overlay_->setMouseTracking(true);
  overlayFx_ = new QGraphicsOpacityEffect(overlay_);
  overlayFx_->setOpacity(1);
  overlay_->setGraphicsEffect(overlayFx_);
  overlayAnim_ = new QPropertyAnimation(overlayFx_, "opacity", this);
  // The shades are created before the bars that share this parent, so they stack beneath them.
  topShade_ = new GradientView(true, overlay_);
  bottomShade_ = new GradientView(false, overlay_);
}

void PlayerScreen::buildMessageLayers() {
  hud_ = new PaddedLabel(this);
  hud_->setStyleSheet("color: white; font-size: 16px; font-weight: 600; background: rgba(0,0,0,153);"
                      " border-radius: 10px;");
  hud_->setAlignment(Qt::AlignCenter);
  hud_->setWordWrap(true);
  hud_->setAttribute(Qt::WA_TransparentForMouseEvents);
  hudFx_ = new QGraphicsOpacityEffect(hud_);
  // The HUD is hidden by opacity alone, which is why it must also let the mouse through.
  hudFx_->setOpacity(0);
  hud_->setGraphicsEffect(hudFx_);
  hudAnim_ = new QPropertyAnimation(hudFx_, "opacity", this);
  spinner_ = new player::Spinner(this);
  errorLabel_ = new PaddedLabel(this);
  errorLabel_->setStyleSheet("color: white; font-size: 14px; font-weight: 500; background: rgba(255,59,48,217);"
                             " border-radius: 10px;");
  errorLabel_->setAlignment(Qt::AlignCenter);
  errorLabel_->setWordWrap(true);
  // Selecting text needs mouse events, so this label takes them, unlike the HUD and the subtitle.
  errorLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  errorLabel_->hide();
}

QLabel* PlayerScreen::errorLabel() const { return errorLabel_; }
QLabel* PlayerScreen::hudLabel() const { return hud_; }
QLabel* PlayerScreen::subtitleLabel() const { return subLabel_; }

void PlayerScreen::placeMessages() {
  const int w = width(), h = height();
  spinner_->move((w - spinner_->width()) / 2, (h - spinner_->height()) / 2);

  // With centreY, top means the vertical middle of the label: for h = 600 the error is centred on
  // 370, so a label 40 high starts at 350.
  auto place = [&](QLabel* l, double maxWidth, int top, bool centreY) {
    int mw = static_cast<int>(maxWidth);
    QMargins in = l->contentsMargins();
    // Natural width of the text, wrapped only where it exceeds the limit.
    QRect text = l->fontMetrics().boundingRect(QRect(0, 0, std::max(mw - in.left() - in.right(), 1), 100000),
                                               Qt::TextWordWrap | Qt::AlignCenter, l->text());
    int lw = std::min(text.width() + in.left() + in.right() + 2, mw);
    int lh = l->heightForWidth(lw);
    // heightForWidth() gives -1 when a widget has no height that depends on width; the measured
    // text height then stands in.
    if (lh <= 0) lh = text.height() + in.top() + in.bottom();
    l->setGeometry((w - lw) / 2, centreY ? top - lh / 2 : top, lw, lh);
  };
  place(hud_, 0.8 * w, 64, false);
  place(errorLabel_, 0.85 * w, h / 2 + 70, true);
}

void PlayerScreen::placeSubtitle() {
  const int w = width();
  const player::SubtitleLayout& lay = subLayout_;
  QFont f = subLabel_->font();
  // A font's pixel size must be above zero, so a tiny or zero layout size becomes 1.
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(lay.fontPx))));
  f.setWeight(QFont::DemiBold);
  subLabel_->setFont(f);
  // The narrower limit wins: at w = 1000 and a layout maximum of 700 the band may take 700, not
  // 860.
  double maxW = std::max(1.0, std::min(0.86 * w, lay.maxWidth));
  QMargins in = subLabel_->contentsMargins();
  QFontMetrics fm(f);
  QRect text = fm.boundingRect(QRect(0, 0, std::max(static_cast<int>(maxW) - in.left() - in.right(), 1), 100000),
                               Qt::TextWordWrap | Qt::AlignCenter, subLabel_->text());
  int lw = std::min(text.width() + in.left() + in.right() + 2, static_cast<int>(maxW));
  // At most four lines.
  int lh = std::min(text.height(), fm.lineSpacing() * 4) + in.top() + in.bottom();
  // centerX is an offset from the middle of the screen, not a coordinate: w = 1000 and centerX =
  // -50 put the centre at 450.
  double cx = w / 2.0 + lay.centerX;
  int x = static_cast<int>(std::lround(cx - lw / 2.0));
  // y names the top edge when anchorTop is set and the bottom edge otherwise, so taller text grows
  // upward: y = 500 with a height of 60 starts at 440.
  int y = static_cast<int>(std::lround(lay.anchorTop ? lay.y : lay.y - lh));
  subLabel_->setGeometry(x, y, lw, lh);
}

// No value hides the label, while an empty string still shows it. The layout runs last because the
// label's size depends on its text.
void PlayerScreen::setError(const std::optional<std::string>& text) {
  errorLabel_->setText(text ? q(*text) : QString());
  errorLabel_->setVisible(text.has_value());
  layoutViews();
}

void PlayerScreen::setSpinner(bool running) { spinner_->setRunning(running); }

void PlayerScreen::setHud(const std::string& text, double opacity) {
  // A fade still running would keep overwriting the opacity set below.
  hudAnim_->stop();
  // Opacity acts as a switch: 0.3 shows the HUD fully. On the way out the text argument is
  // ignored, so the old message stays readable while it fades.
  if (opacity > 0) {
    hud_->setText(q(text));
    layoutViews();
    hudFx_->setOpacity(1);
  } else {
    hudAnim_->setDuration(250);
    hudAnim_->setStartValue(hudFx_->opacity());
    hudAnim_->setEndValue(0.0);
    hudAnim_->start();
  }
}

double PlayerScreen::controlsOpacity() const { return overlayFx_->opacity(); }

// The overlay shows only when visible and not locked, but the lock button follows visible alone,
// so a locked screen can still offer it. Both fades start from the current opacity, so reversing
// one halfway causes no jump.
void PlayerScreen::setControlsVisible(bool visible, bool locked) {
  overlayAnim_->stop();
  overlayAnim_->setDuration(visible ? 200 : 250);
  overlayAnim_->setStartValue(overlayFx_->opacity());
  overlayAnim_->setEndValue(visible && !locked ? 1.0 : 0.0);
  overlayAnim_->start();
  // Opacity does not affect hit testing. Faded controls would still take clicks, so the mouse is
  // let through as soon as the fade begins.
  overlay_->setAttribute(Qt::WA_TransparentForMouseEvents, !visible || locked);
  lockAnim_->stop();
  lockAnim_->setDuration(visible ? 200 : 250);
  lockAnim_->setStartValue(lockFx_->opacity());
  lockAnim_->setEndValue(visible ? 1.0 : 0.0);
  lockAnim_->start();
  lockBtn_->setAttribute(Qt::WA_TransparentForMouseEvents, !visible);
  // Undoes the blank cursor set by hidePointerUntilMoved().
  if (visible) unsetCursor();
}

void PlayerScreen::setSubtitleText(const std::string& text) {
  subLabel_->setText(q(text));
  placeSubtitle();
}

void PlayerScreen::setSubtitleVisible(bool visible) {
  // Placed before it is shown, so it does not appear first at an old position.
  if (visible) placeSubtitle();
  subLabel_->setVisible(visible);
}

// Also false while the screen itself is hidden, as isVisible() takes the ancestors into account.
bool PlayerScreen::subtitleVisible() const { return subLabel_->isVisible(); }

void PlayerScreen::setSubtitleLayout(const player::SubtitleLayout& layout) {
  subLayout_ = layout;
  placeSubtitle();
}

// Uses the same weight, rounding and wrapping flags as placeSubtitle(), and the two must stay
// alike for the sizes to agree. The result leaves out the margins and the four-line limit. Only a
// copy of the font changes, not the label.
player::SizeF PlayerScreen::measureSubtitle(const std::string& text, double fontPx, double width) const {
  QFont f = subLabel_->font();
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(fontPx))));
  f.setWeight(QFont::DemiBold);
  QRect r = QFontMetrics(f).boundingRect(QRect(0, 0, std::max(1, static_cast<int>(width)), 100000),
                                         Qt::TextWordWrap | Qt::AlignCenter, q(text));
  return {double(r.width()), double(r.height())};
}

void PlayerScreen::presentAlert(const player::Alert& alert) {
  auto* box = new QMessageBox(QMessageBox::NoIcon, q(alert.title), q(alert.message), QMessageBox::NoButton, this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  QPushButton* cancel = box->addButton(q(alert.cancel), QMessageBox::RejectRole);
  QPushButton* ok = box->addButton(q(alert.confirm), QMessageBox::AcceptRole);
  box->setDefaultButton(ok);
  // Esc and the window's close button turn the question down too.
  box->setEscapeButton(cancel);
  // Closed in any way (a button, Escape, the window's close button, the
  // screen going).
  auto closed = std::make_shared<std::function<void()>>(alert.closed);
  // The callback is emptied before it is called, and all copies of this lambda share it, so
  // finished followed by destroyed runs it once.
  auto once = [closed] {
    if (auto f = std::exchange(*closed, nullptr)) f();
  };
  // Answered by how it ended: only the confirming button confirms (the
  // window's close button clicks no button of its own).
  connect(box, &QDialog::finished, box,
          [box, ok, confirmed = alert.confirmed, cancelled = alert.cancelled, once] {
            if (box->clickedButton() == static_cast<QAbstractButton*>(ok)) {
              if (confirmed) confirmed();
            } else if (cancelled) {
              cancelled();
            }
            once();
          });
  // Covers a box deleted without ever finishing, for instance along with its parent.
  connect(box, &QObject::destroyed, this, once);
  // open() returns at once and the answer arrives through the callbacks. The box is window modal,
  // so the player's window gets WindowBlocked, which eventFilter() turns into questionShown().
  box->open();
}

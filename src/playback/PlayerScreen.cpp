/*
 * Draws the player and turns input into calls on its controller. PlayerScreen stacks the video,
 * subtitles, control overlay and messages, and holds the controller only weakly: events go out
 * through locked references, and the controller answers through the setters, which update widgets
 * and lay them out again. PlayerWindowHost owns the shown controller, creates a screen for it,
 * switches the window to full screen and undoes both on dismissal. Teardown order matters there,
 * as the video surface has to go before the engine it draws from.
 */
#include "playback/PlayerScreen.h"

#include <QAbstractSlider>
#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "playback/BarFit.h"
#include "playback/GradientView.h"
#include "playback/engine/MpvPlayer.h"
#include "playback/PaddedLabel.h"
#include "playback/PlayerMpris.h"
#include "playback/PlayerView.h"
#include "playback/PipWindow.h"
#include "playback/ScrubBar.h"
#include "playback/ScrubPreviewBox.h"
#include "platform/Shared.h"

namespace player {

// The activity indicator: twelve fading spokes.
class Spinner final : public QWidget {
 public:
  // Transparent to the mouse, so gestures on the picture work while it turns. Twelve steps of 80
  // ms make one turn in just under a second.
  explicit Spinner(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    timer_.setInterval(80);
    connect(&timer_, &QTimer::timeout, this, [this] {
      step_ = (step_ + 1) % 12;
      update();
    });
    resize(48, 48);
    hide();
  }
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
      // Number of steps since spoke i was the brightest. With step_ at 3, spoke 3 has age 0 and
      // alpha 255, spoke 2 has age 1 and alpha 237, and spoke 4 has age 11 and alpha 57. Adding 12
      // keeps the remainder from going negative.
      int age = (step_ - i + 12) % 12;
      QColor c(255, 255, 255, 255 - age * 18);
      p.setPen(QPen(c, 4, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(0, -11), QPointF(0, -20));
      p.rotate(30);
    }
  }

 private:
  QTimer timer_;
  int step_ = 0;
};

}  // namespace player

namespace {

// Icons for the symbol names the player uses, drawn in white.
QIcon symbolIcon(const std::string& name, int pt) {
  const int s = pt + 8;
  QPixmap pm(s * 2, s * 2);
  pm.setDevicePixelRatio(2);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(Qt::white, std::max(1.6, pt / 10.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  const double m = 4, w = s - 2 * m;
  // Maps fractions of the drawing area to points inside a 4-point margin, so all the shapes below
  // scale with pt.
  auto at = [&](double fx, double fy) { return QPointF(m + fx * w, m + fy * w); };
  // Draws two strokes that start at the tip and lean 35 degrees to either side of the line leading
  // back to `from`.
  auto arrowHead = [&](QPointF tip, QPointF from) {
    QLineF l(tip, from);
    l.setLength(w * 0.28);
    QLineF a = l, b = l;
    a.setAngle(l.angle() + 35);
    b.setAngle(l.angle() - 35);
    p.drawLine(a);
    p.drawLine(b);
  };
  if (name == "play.fill") {
    p.setBrush(Qt::white);
    p.drawPolygon(QPolygonF({at(0.2, 0.08), at(0.92, 0.5), at(0.2, 0.92)}));
  } else if (name == "pause.fill") {
    p.setBrush(Qt::white);
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(at(0.16, 0.08), at(0.4, 0.92)), 2, 2);
    p.drawRoundedRect(QRectF(at(0.6, 0.08), at(0.84, 0.92)), 2, 2);
  } else if (name == "chevron.left") {
    p.drawPolyline(QPolygonF({at(0.68, 0.1), at(0.3, 0.5), at(0.68, 0.9)}));
  } else if (name == "gobackward.10" || name == "goforward.10") {
    bool back = name == "gobackward.10";
    QRectF r(at(0.05, 0.05), at(0.95, 0.95));
    // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock. Back
    // runs from 100 degrees through 290 and forward from 80 the other way, so the two are mirror
    // images, each with a 70-degree gap near the top by the arrow head.
    p.drawArc(r, back ? 100 * 16 : 80 * 16, back ? 290 * 16 : -290 * 16);
    QPointF tip = back ? at(0.42, 0.05) : at(0.58, 0.05);
    arrowHead(tip, tip + QPointF(back ? 6 : -6, back ? 2 : 2));
    QFont f = p.font();
    f.setPixelSize(static_cast<int>(w * 0.42));
    f.setBold(true);
    p.setFont(f);
    p.drawText(r, Qt::AlignCenter, "10");
  } else if (name == "forward.end.fill") {
    p.setBrush(Qt::white);
    p.drawPolygon(QPolygonF({at(0.12, 0.12), at(0.7, 0.5), at(0.12, 0.88)}));
    p.drawLine(at(0.84, 0.12), at(0.84, 0.88));
  } else if (name.rfind("speaker", 0) == 0) {
    p.setBrush(Qt::white);
    p.drawPolygon(QPolygonF({at(0.05, 0.35), at(0.25, 0.35), at(0.48, 0.12), at(0.48, 0.88), at(0.25, 0.65),
                             at(0.05, 0.65)}));
    p.setBrush(Qt::NoBrush);
    if (name == "speaker.slash.fill") {
      p.drawLine(at(0.62, 0.32), at(0.95, 0.68));
      p.drawLine(at(0.95, 0.32), at(0.62, 0.68));
    } else {
      // Any other speaker name gets three waves, so a new quieter variant needs a case of its own
      // here.
      int waves = name == "speaker.wave.1.fill" ? 1 : name == "speaker.wave.2.fill" ? 2 : 3;
      for (int i = 0; i < waves; ++i) {
        double r = 0.16 + 0.14 * i;
        p.drawArc(QRectF(at(0.5 - r, 0.5 - r), at(0.5 + r, 0.5 + r)), -50 * 16, 100 * 16);
      }
    }
  } else if (name == "arrow.up.left.and.arrow.down.right" || name == "arrow.down.right.and.arrow.up.left") {
    bool out = name == "arrow.up.left.and.arrow.down.right";
    p.drawLine(at(0.1, 0.1), at(0.42, 0.42));
    p.drawLine(at(0.58, 0.58), at(0.9, 0.9));
    // Both variants share the two diagonal strokes; only the ends that carry the heads differ, the
    // outer ones for entering and the inner ones for leaving.
    if (out) {
      arrowHead(at(0.1, 0.1), at(0.42, 0.42));
      arrowHead(at(0.9, 0.9), at(0.58, 0.58));
    } else {
      arrowHead(at(0.42, 0.42), at(0.1, 0.1));
      arrowHead(at(0.58, 0.58), at(0.9, 0.9));
    }
  } else if (name == "keyboard") {
    p.drawRoundedRect(QRectF(at(0.02, 0.2), at(0.98, 0.8)), 3, 3);
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 4; ++c) p.drawPoint(at(0.2 + c * 0.2, 0.38 + r * 0.18));
    p.drawLine(at(0.3, 0.68), at(0.7, 0.68));
  } else if (name.rfind("pip", 0) == 0) {
    p.drawRoundedRect(QRectF(at(0.02, 0.15), at(0.98, 0.85)), 2, 2);
    p.setBrush(Qt::white);
    p.drawRect(QRectF(at(0.52, 0.5), at(0.88, 0.76)));
  } else if (name == "lock.fill" || name == "lock.open.fill") {
    bool open = name == "lock.open.fill";
    // The open lock has its shackle moved right and its body moved left, so that they overlap on
    // one side only.
    p.drawArc(QRectF(at(open ? 0.5 : 0.28, 0.06), at(open ? 0.94 : 0.72, 0.56)), 0, 180 * 16);
    p.drawLine(at(open ? 0.94 : 0.72, 0.31), at(open ? 0.94 : 0.72, open ? 0.36 : 0.46));
    if (!open) p.drawLine(at(0.28, 0.31), at(0.28, 0.46));
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(at(open ? 0.06 : 0.16, 0.44), at(open ? 0.66 : 0.84, 0.94)), 2, 2);
  } else if (name == "audio.output") {
    p.drawArc(QRectF(at(0.08, 0.02), at(0.92, 0.86)), 20 * 16, 140 * 16);
    p.drawArc(QRectF(at(0.26, 0.2), at(0.74, 0.68)), 20 * 16, 140 * 16);
    p.setBrush(Qt::white);
    p.drawPolygon(QPolygonF({at(0.5, 0.5), at(0.8, 0.96), at(0.2, 0.96)}));
  } else if (name.rfind("sun", 0) == 0) {
    // "sun.min": a smaller sun with short rays.
    const bool small = name == "sun.min";
    const double r = small ? 0.16 : 0.2, ray = small ? 0.34 : 0.46;
    p.drawEllipse(QRectF(at(0.5 - r, 0.5 - r), at(0.5 + r, 0.5 + r)));
    for (int i = 0; i < 8; ++i) {
      double a = i * M_PI / 4;
      // Eight rays, 45 degrees apart, each starting 0.1 outside the disc: from 0.3 to 0.46 for the
      // large sun and from 0.26 to 0.34 for the small one.
      p.drawLine(at(0.5 + (r + 0.1) * std::cos(a), 0.5 + (r + 0.1) * std::sin(a)),
                 at(0.5 + ray * std::cos(a), 0.5 + ray * std::sin(a)));
    }
  }
  return QIcon(pm);
}

QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

QIcon playerSymbolIcon(const std::string& name, int pointSize) { return symbolIcon(name, pointSize); }

// ------------------------------------------------------------------ screen

PlayerScreen::PlayerScreen(const std::shared_ptr<PlayerVC>& vc, QWidget* parent, PlayerView* video)
    : QWidget(parent), vc_(vc) {
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet("PlayerScreen { background: black; }");
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  // Null for an engine of another kind; the view is then made without a handle and the rest of the
  // screen works the same.
  auto* mpv = dynamic_cast<MpvPlayer*>(&vc->player());

  // Video surface, then the subtitle label, the overlay, the HUD, spinner, error.
  if (video) {
    pv_ = video;
    // Done before the other children are made, since later siblings lie on top. Changing a
    // widget's parent hides it, hence the show.
    pv_->setParent(this);
    pv_->show();
  } else {
    pv_ = new PlayerView(mpv ? mpv->handle() : nullptr, this);
  }
  subLabel_ = new PaddedLabel(this);
  subLabel_->setInset(QMargins(8, 3, 8, 3));
  subLabel_->setStyleSheet("color: white; background: rgba(0,0,0,115); border-radius: 6px;");
  subLabel_->setAlignment(Qt::AlignCenter);
  subLabel_->setWordWrap(true);
  subLabel_->hide();

  overlay_ = new QWidget(this);
  overlay_->setAttribute(Qt::WA_TransparentForMouseEvents, false);
  overlay_->setMouseTracking(true);
  // One effect on the common parent fades bars and shades together, so a single animation drives
  // them all.
  overlayFx_ = new QGraphicsOpacityEffect(overlay_);
  overlayFx_->setOpacity(1);
  overlay_->setGraphicsEffect(overlayFx_);
  overlayAnim_ = new QPropertyAnimation(overlayFx_, "opacity", this);
  topShade_ = new GradientView(true, overlay_);
  bottomShade_ = new GradientView(false, overlay_);

  const bool desk = vc->desktopUI();
  // Top bar.
  topBar_ = new QWidget(overlay_);
  auto* top = new QHBoxLayout(topBar_);
  top->setContentsMargins(0, 0, 0, 0);
  top->setSpacing(14);
  closeBtn_ = button("chevron.left", 20, L("返回（Esc）", "Back (Esc)"));
  titleLabel_ = new QLabel(topBar_);
  titleLabel_->setTextFormat(Qt::PlainText);  // page titles come from the web
  titleLabel_->setStyleSheet("color: white; font-size: 16px; font-weight: 600;");
  // The title's own width is ignored: it takes what the buttons leave, and a long one cannot push
  // them out of the bar.
  titleLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  helpBtn_ = button("keyboard", 18, L("快捷键", "Keyboard shortcuts"));
  pipBtn_ = button("pip.enter", 20, L("画中画", "Picture in Picture"));
  pipBtn_->setVisible(vc->extras().pipSupported());
  top->addWidget(closeBtn_);
  top->addWidget(titleLabel_, 1);
  if (desk) top->addWidget(helpBtn_);
  top->addWidget(pipBtn_);
  // The sound output: a menu of the engine's outputs, shown when there is a choice.
  routeBtn_ = button("audio.output", 20, L("声音输出", "Sound output"));
  routeBtn_->setPopupMode(QToolButton::InstantPopup);
  // Appended to the style set by button(), since setting a style sheet replaces the previous one.
  // The rule hides the small menu arrow.
  routeBtn_->setStyleSheet(routeBtn_->styleSheet() + "QToolButton::menu-indicator { image: none; }");
  routeBtn_->setMenu(new QMenu(routeBtn_));
  routeBtn_->setVisible(vc->hasAudioRoutes());
  top->addWidget(routeBtn_);

  // Bottom bar: the time row above the controls row.
  bottomBar_ = new QWidget(overlay_);
  auto* bottom = new QVBoxLayout(bottomBar_);
  bottom->setContentsMargins(0, 0, 0, 0);
  bottom->setSpacing(6);
  auto* timeRow = new QHBoxLayout();
  timeRow->setSpacing(10);
  auto timeLabel = [this] {
    auto* l = new QLabel("0:00", bottomBar_);
    l->setStyleSheet("color: white; font-size: 13px; font-weight: 500;");
    l->setFont(QFont("DejaVu Sans Mono"));
    l->setStyleSheet("color: white; font-family: 'DejaVu Sans Mono', monospace; font-size: 13px;");
    // Takes just the width of its text and leaves the rest of the row to the seek bar. In the
    // monospace font that width changes only with the number of characters.
    l->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    return l;
  };
  curLabel_ = timeLabel();
  durLabel_ = timeLabel();
  seekBar_ = new ScrubBar(bottomBar_);
  timeRow->addWidget(curLabel_);
  timeRow->addWidget(seekBar_, 1);
  timeRow->addWidget(durLabel_);
  bottom->addLayout(timeRow);

  playBtn_ = button("pause.fill", 22, L("播放 / 暂停（空格）", "Play / Pause (Space)"));
  backBtn_ = button("gobackward.10", 20, L("后退 10 秒（←）", "Back 10s (←)"));
  fwdBtn_ = button("goforward.10", 20, L("快进 10 秒（→）", "Forward 10s (→)"));
  nextBtn_ = button("forward.end.fill", 18, L("下一集（N）", "Next episode (N)"));
  nextBtn_->hide();
  volBtn_ = button("speaker.wave.3.fill", 17, L("静音（M）", "Mute (M)"));
  volBar_ = new ScrubBar(bottomBar_);
  volBar_->setFillColor(Qt::white);
  volBar_->setFixedSize(84, 28);
  volBar_->setToolTip(q(L("音量（↑ ↓ / 滚轮）", "Volume (↑ ↓ / scroll)")));
  volBar_->setAccessibleName(q(L("音量", "Volume")));
  auto textButton = [this](const std::string& tip) {
    auto* b = new QToolButton(bottomBar_);
    b->setFocusPolicy(Qt::NoFocus);
    b->setAutoRaise(true);
    b->setStyleSheet("QToolButton { color: white; font-size: 15px; font-weight: 600; border: none; }"
                     "QToolButton::menu-indicator { image: none; }");
    b->setToolTip(q(tip));
    b->setPopupMode(QToolButton::InstantPopup);
    return b;
  };
  speedBtn_ = textButton(L("播放速度（[ ]）", "Playback speed ([ ])"));
  skipBtn_ = textButton(L("自动跳过片头片尾", "Skip intro / outro automatically"));
  ccBtn_ = textButton(L("字幕（C）", "Subtitles (C)"));
  barfit::setLabel(ccBtn_, q(L("字幕", "Subtitles")));
  brightBtn_ = textButton(L("画面亮度（⇧↑ ⇧↓）", "Picture brightness (⇧↑ ⇧↓)"));
  brightBtn_->setIcon(symbolIcon("sun.max", 18));
  brightBtn_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  brightBtn_->setStyleSheet(brightBtn_->styleSheet() + "QToolButton { font-family: 'DejaVu Sans Mono', monospace; }");
  fullBtn_ = button("arrow.up.left.and.arrow.down.right", 17, L("全屏（F / 双击画面）", "Full screen (F / double-click)"));
  fillBtn_ = button("arrow.up.left.and.arrow.down.right", 18, L("铺满屏幕 / 完整画面", "Fill screen / Fit to screen"));
  volBtn_->setAccessibleName(q(L("静音", "Mute")));
  fullBtn_->setAccessibleName(q(L("全屏", "Full screen")));
  brightBtn_->setAccessibleName(q(L("画面亮度", "Picture brightness")));

  auto* controls = new QHBoxLayout();
  controls->setSpacing(12);
  auto* left = new QHBoxLayout();
  left->setSpacing(18);
  for (QWidget* w : std::initializer_list<QWidget*>{playBtn_, backBtn_, fwdBtn_, nextBtn_, volBtn_}) left->addWidget(w);
  // A negative spacer takes back part of the row's 18-point spacing, so the volume bar sits close
  // to the mute button it belongs to.
  left->addSpacing(-12);
  left->addWidget(volBar_);
  auto* right = new QHBoxLayout();
  right->setSpacing(20);
  for (QWidget* w : std::initializer_list<QWidget*>{speedBtn_, skipBtn_, ccBtn_, brightBtn_, fillBtn_, fullBtn_}) right->addWidget(w);
  controls->addLayout(left);
  controls->addStretch(1);
  controls->addLayout(right);
  // fitBar measures these two groups and does nothing before barLeft_ is set.
  barLeft_ = left;
  barRight_ = right;
  auto* controlsRow = new QWidget(bottomBar_);
  controlsRow->setFixedHeight(36);
  controlsRow->setLayout(controls);
  controls->setContentsMargins(0, 0, 0, 0);
  bottom->addWidget(controlsRow);
  for (QWidget* w : std::initializer_list<QWidget*>{playBtn_, volBtn_}) w->setFixedWidth(32);

  // The lock stays when the other controls fade while the screen is locked.
  lockBtn_ = button("lock.open.fill", 20, L("锁定屏幕", "Lock screen"));
  lockBtn_->setStyleSheet("QToolButton { border: none; background: rgba(0,0,0,89); border-radius: 22px; }");
  lockBtn_->setFixedSize(44, 44);
  lockFx_ = new QGraphicsOpacityEffect(lockBtn_);
  lockFx_->setOpacity(1);
  lockBtn_->setGraphicsEffect(lockFx_);
  lockAnim_ = new QPropertyAnimation(lockFx_, "opacity", this);
  // The desktop layout has neither the screen lock nor fit/fill.
  lockBtn_->setVisible(!desk);
  fillBtn_->setVisible(!desk);

  previewBox_ = new ScrubPreviewBox(this);

  hud_ = new PaddedLabel(this);
  hud_->setStyleSheet("color: white; font-size: 16px; font-weight: 600; background: rgba(0,0,0,153);"
                      " border-radius: 10px;");
  hud_->setAlignment(Qt::AlignCenter);
  hud_->setWordWrap(true);
  hud_->setAttribute(Qt::WA_TransparentForMouseEvents);
  hudFx_ = new QGraphicsOpacityEffect(hud_);
  hudFx_->setOpacity(0);
  hud_->setGraphicsEffect(hudFx_);
  hudAnim_ = new QPropertyAnimation(hudFx_, "opacity", this);
  spinner_ = new player::Spinner(this);
  errorLabel_ = new PaddedLabel(this);
  errorLabel_->setStyleSheet("color: white; font-size: 14px; font-weight: 500; background: rgba(255,59,48,217);"
                             " border-radius: 10px;");
  errorLabel_->setAlignment(Qt::AlignCenter);
  errorLabel_->setWordWrap(true);
  errorLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  errorLabel_->hide();

  // Wiring: each handler reaches the controller through a weak reference.
  auto on = [this](auto fn) {
    // Captures the weak pointer itself rather than the screen. Locking it keeps the controller
    // alive for the whole handler, even one that dismisses the player.
    return [w = vc_, fn] {
      if (auto s = w.lock()) fn(*s);
    };
  };
  connect(closeBtn_, &QToolButton::clicked, this, on([](PlayerVC& s) {
            // Picture in picture is stopped first, while the controller is still presented;
            // dismissing ends with the controller being let go.
            if (s.pipActive()) s.extras().stopPip();
            if (auto* h = s.players().host()) h->dismiss(s);
          }));
  connect(playBtn_, &QToolButton::clicked, this, on([](PlayerVC& s) { s.playButton(); }));
  connect(backBtn_, &QToolButton::clicked, this, on([](PlayerVC& s) { s.skip(-10); }));
  connect(fwdBtn_, &QToolButton::clicked, this, on([](PlayerVC& s) { s.skip(10); }));
  connect(nextBtn_, &QToolButton::clicked, this, on([](PlayerVC& s) { s.nextButton(); }));
  connect(volBtn_, &QToolButton::clicked, this, on([](PlayerVC& s) { s.extras().toggleMute(); }));
  connect(fullBtn_, &QToolButton::clicked, this, on([](PlayerVC& s) { s.extras().toggleFullScreen(); }));
  // The subtitles button: a click toggles the subtitles or opens the menu (as
  // the controller decides); a long press always opens the menu, rebuilt as
  // it opens.
  connect(ccBtn_, &QToolButton::clicked, this, on([](PlayerVC& s) { s.extras().toggleSubsQuick(); }));
  ccBtn_->setMenu(new QMenu(ccBtn_));
  connect(ccBtn_->menu(), &QMenu::aboutToShow, this, on([](PlayerVC& s) { s.extras().rebuildCCMenu(); }));
  subLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);
  // Installed on the application because the player's keys have to work whichever widget has the
  // focus. The filter therefore sees the events of every window, and keyAction and ownsMenu pick
  // out the player's own.
  qApp->installEventFilter(this);
  connect(lockBtn_, &QToolButton::clicked, this, on([](PlayerVC& s) { s.toggleLock(); }));
  connect(pipBtn_, &QToolButton::clicked, this, on([](PlayerVC& s) { s.togglePip(); }));
  connect(fillBtn_, &QToolButton::clicked, this, on([](PlayerVC& s) { s.toggleFill(); }));
  // Filled each time it opens, so it lists the outputs present at that moment.
  connect(routeBtn_->menu(), &QMenu::aboutToShow, this, [this] {
    if (auto s = vc_.lock()) applyMenu(routeBtn_, "", s->audioRouteMenu());
  });

  // Gestures on the picture; a double tap only on the touch interface.
  gestures_ = std::make_unique<player::PointerGestures>(!desk);
  // Asked with the position and whether a control lies there, so that the controller can leave
  // presses on buttons and bars to those widgets.
  gestures_->shouldReceive = [this](int buttons, player::PointF p) {
    auto s = vc_.lock();
    return s && s->gestureShouldReceive(buttons, p, onControl(QPointF(p.x, p.y)));
  };
  gestures_->onTap = [w = vc_](player::PointF p) {
    if (auto s = w.lock()) s->onTap(p);
  };
  gestures_->onDoubleTap = [w = vc_](player::PointF p) {
    if (auto s = w.lock()) s->onDoubleTap(p);
  };
  gestures_->onLongPress = [w = vc_](player::GestureState st, player::PointF) {
    if (auto s = w.lock()) s->onLongPress(st);
  };
  gestures_->onPan = [w = vc_, this](const player::PanEvent& e) {
    // The controller gets a callback that resets the pan's translation, so it can start measuring
    // afresh in the middle of a drag.
    if (auto s = w.lock()) s->onPan(e, [this] { gestures_->resetTranslation(); });
  };
  helpBtn_->setPopupMode(QToolButton::InstantPopup);
  helpBtn_->setStyleSheet(helpBtn_->styleSheet() + "QToolButton::menu-indicator { image: none; }");
  applyMenu(helpBtn_, "", vc->shortcutsMenu());
  helpBtn_->setAccessibleName(q(L("快捷键", "Keyboard shortcuts")));
  skipBtn_->setMenu(new QMenu(skipBtn_));
  connect(skipBtn_->menu(), &QMenu::aboutToShow, this, on([](PlayerVC& s) { s.rebuildSkipMenu(); }));
  seekBar_->onScrub = [w = vc_](ScrubBar::Phase ph, double f) {
    // Cast by number: ScrubBar::Phase and player::ScrubPhase have to keep the same values in the
    // same order.
    if (auto s = w.lock()) s->seekBarScrub(static_cast<player::ScrubPhase>(ph), f);
  };
  seekBar_->setOnHover([w = vc_](bool inside, double x) {
    if (auto s = w.lock()) s->seekBarHover(inside, x);
  });
  seekBar_->onAccessibilityStep = [w = vc_](int step) {
    // One accessibility step is ten seconds, so a step of -1 skips back by 10.
    if (auto s = w.lock()) s->skip(10.0 * step);
  };
  volBar_->onAccessibilityStep = [w = vc_](int step) {
    if (auto s = w.lock()) s->extras().setVolume(s->player().volume() + 0.1f * static_cast<float>(step), 0.05f);
  };
  volBar_->onScrub = [w = vc_](ScrubBar::Phase ph, double f) {
    if (auto s = w.lock()) s->volumeBarScrub(static_cast<player::ScrubPhase>(ph), f);
  };
  auto* host = vc->players().host();
  setFullScreenSymbol(host && host->isFullScreen());
  layoutViews();
}

// Application events must stop reaching eventFilter before the members it uses are destroyed.
PlayerScreen::~PlayerScreen() { qApp->removeEventFilter(this); }


// Made without keyboard focus, so a click does not take the focus from the screen. The parent
// given here is provisional: adding the button to a bar's layout moves it into that bar.
QToolButton* PlayerScreen::button(const char* symbol, int size, const std::string& tip) {
  auto* b = new QToolButton(this);
  b->setFocusPolicy(Qt::NoFocus);
  b->setAutoRaise(true);
  b->setStyleSheet("QToolButton { border: none; background: transparent; }"
                   "QToolButton:hover { background: rgba(255,255,255,30); border-radius: 6px; }");
  b->setMinimumSize(30, 30);
  b->setToolTip(q(tip));
  setSymbol(b, symbol, size);
  return b;
}

void PlayerScreen::setSymbol(QToolButton* b, const std::string& symbol, int size) {
  b->setIcon(symbolIcon(symbol, size));
  // The same size + 8 that symbolIcon uses for its canvas, so the icon is shown without scaling.
  // Keep the two in step.
  b->setIconSize(QSize(size + 8, size + 8));
  b->setProperty("symbol", q(symbol));
}

// The label goes first and the row is fitted next, as a new title changes the width the button
// needs. Buttons that have no menu yet get one here.
void PlayerScreen::applyMenu(QToolButton* b, const std::string& title, const player::MenuSpec& spec) {
  barfit::setLabel(b, q(title));
  fitBar();
  QMenu* m = b->menu();
  if (!m) {
    m = new QMenu(b);
    b->setMenu(m);
  }
  renderMenu(m, spec);
}

namespace {

// A menu entry given as data: runs its action (a copy, as the action may
// rebuild the menu that holds it).
class SpecAction final : public QAction {
 public:
  explicit SpecAction(QObject* parent) : QAction(parent) {
    connect(this, &QAction::triggered, this, [this] {
      // renderMenu may assign a new `run` to this very action while the old one executes; calling
      // the copy keeps its captures alive until it returns.
      auto f = run;
      if (f) f();
    });
  }
  std::function<void()> run;
  bool keepsOpen = false;
};

// A menu whose keeps-open entries run without closing it.
class SpecMenu final : public QMenu {
 public:
  using QMenu::QMenu;

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override {
    auto* a = dynamic_cast<SpecAction*>(activeAction());
    // Triggering the action here and not calling the base class is what leaves the menu open.
    // Releases outside the menu, and on other entries, take the normal path.
    if (a && a->keepsOpen && a->isEnabled() && rect().contains(e->position().toPoint())) {
      a->trigger();
      return;
    }
    QMenu::mouseReleaseEvent(e);
  }
  void keyPressEvent(QKeyEvent* e) override {
    auto* a = dynamic_cast<SpecAction*>(activeAction());
    if (a && a->keepsOpen && a->isEnabled() && (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter)) {
      a->trigger();
      return;
    }
    QMenu::keyPressEvent(e);
  }
};

// The kinds of a menu's entries: "s" a section, "a" an action, "m" a submenu.
QString shapeOf(const player::MenuSpec& spec) {
  QString shape = spec.title.empty() ? "" : "s";
  for (const auto& a : spec.actions) shape += a.submenu ? "m" : "a";
  return shape;
}

QString entryText(const player::MenuAction& a) {
  QString t = q(a.title);
  if (!a.subtitle.empty()) t += QString::fromUtf8(" — ") + q(a.subtitle);
  return t;
}

}  // namespace

// Updates a menu to match a spec. If the shape is unchanged the existing actions are edited in
// place, so an open menu stays open and does not flicker; otherwise it is emptied and refilled.
// Submenus are handled by recursion under the same rule.
void PlayerScreen::renderMenu(QMenu* menu, const player::MenuSpec& spec) {
  const QString shape = shapeOf(spec);
  // The count is compared too, in case entries were added or removed without going through here. A
  // titled section is an action as well, so it has its own letter in the shape.
  const bool inPlace = menu->property("shape").toString() == shape && menu->actions().size() == shape.size();
  menu->setTitle(q(spec.title));
  if (!inPlace) {
    for (QAction* old : menu->actions()) {
      menu->removeAction(old);
      // Deleted later, because this may run from inside a handler of the very menu or action being
      // replaced.
      if (old->menu()) old->menu()->deleteLater();
      // A submenu's entry belongs to the submenu and goes with it; only actions owned by this menu
      // are deleted here.
      if (old->parent() == menu) old->deleteLater();
    }
    menu->setToolTipsVisible(true);
    if (!spec.title.empty()) menu->addSection(q(spec.title));
  }
  const QList<QAction*> acts = menu->actions();
  // Index 0 is the section when there is a title, so the entries start at 1.
  int i = spec.title.empty() ? 0 : 1;
  if (inPlace && !spec.title.empty()) acts[0]->setText(q(spec.title));
  for (const auto& a : spec.actions) {
    if (a.submenu) {
      QMenu* sub = inPlace ? acts[i]->menu() : nullptr;
      if (!sub) {
        sub = new SpecMenu(menu);
        menu->addMenu(sub);
      }
      // The child spec has no title, so no section repeats the name inside the submenu. Rendering
      // it therefore clears the submenu's title, which is why the title is set afterwards.
      player::MenuSpec child{"", a.children};
      renderMenu(sub, child);
      sub->setTitle(q(a.title));
      sub->menuAction()->setText(q(a.title));
    } else {
      auto* act = inPlace ? dynamic_cast<SpecAction*>(acts[i]) : nullptr;
      if (!act) {
        act = new SpecAction(menu);
        menu->addAction(act);
      }
      act->setText(entryText(a));
      act->setToolTip(q(a.subtitle));
      if (!a.symbol.empty()) act->setIcon(symbolIcon(a.symbol, 14));
      // Only a ticked entry is checkable, so clicking another does not tick it by itself; ticks
      // come from the spec at the next render.
      act->setCheckable(a.checked);
      act->setChecked(a.checked);
      act->setEnabled(!a.disabled);
      act->keepsOpen = a.keepsOpen;
      // Disabled entries lose their action as well, so nothing is left to run from an earlier
      // render.
      act->run = a.disabled ? std::function<void()>() : a.run;
    }
    ++i;
  }
  // Recorded last, once the entries match it; the next call compares against this.
  menu->setProperty("shape", shape);
  // A section title does not widen a menu by itself: the menu makes room for it.
  const QFontMetrics fm(menu->font());
  menu->setMinimumWidth(spec.title.empty() ? 0 : fm.horizontalAdvance(q(spec.title)) + 32);
}

QLabel* PlayerScreen::errorLabel() const { return errorLabel_; }
QLabel* PlayerScreen::hudLabel() const { return hud_; }

// Works out the width left for the text buttons and lets barfit::fit share it out. It has to run
// whenever a label, a button's visibility or the window width changes.
void PlayerScreen::fitBar() {
  if (!barLeft_) return;
  // The text buttons get what the row leaves: the left group, the other
  // buttons on the right and the spacings.
  const std::vector<QToolButton*> texts{speedBtn_, skipBtn_, ccBtn_, brightBtn_};
  int others = 0, shown = 0;
  for (int i = 0; i < barRight_->count(); ++i) {
    QWidget* w = barRight_->itemAt(i)->widget();
    // Hidden buttons take no width and no spacing, so they are left out of both sums.
    if (!w || w->isHidden()) continue;
    ++shown;
    if (std::find(texts.begin(), texts.end(), w) == texts.end()) others += w->sizeHint().width();
  }
  // 32 is the bar's two 16-point margins and 12 the spacing of the controls row. At width 1000,
  // with a left group of 400, other buttons of 60 and five buttons shown 20 apart, the room is 968
  // - 400 - 12 - 60 - 80 = 416.
  const int room = std::max(width() - 32, 0) - barLeft_->sizeHint().width() - 12 - others -
                   barRight_->spacing() * std::max(shown - 1, 0);
  barfit::fit(texts, room);
}

// Places all children by hand, since they overlap and no layout manages the screen itself. The
// button row is fitted first, because the bottom bar's size hint is read afterwards.
void PlayerScreen::layoutViews() {
  const int w = width(), h = height();
  fitBar();
  if (pv_) pv_->setGeometry(0, 0, w, h);
  overlay_->setGeometry(0, 0, w, h);
  topBar_->setGeometry(16, 10, std::max(w - 32, 0), 44);
  int bh = bottomBar_->sizeHint().height();
  bottomBar_->setGeometry(16, h - 8 - bh, std::max(w - 32, 0), bh);
  // QRect::bottom() is the last row inside, hence the + 1: a bar at 10 with height 44 ends at 54,
  // and the shade reaches 30 further, to 84.
  topShade_->setGeometry(0, 0, w, topBar_->geometry().bottom() + 1 + 30);
  int shadeTop = bottomBar_->geometry().top() - 40;
  bottomShade_->setGeometry(0, shadeTop, w, h - shadeTop);
  spinner_->move((w - spinner_->width()) / 2, (h - spinner_->height()) / 2);
  lockBtn_->move(12, h / 2 - lockBtn_->height() / 2);

  // Centres a label horizontally in at most maxWidth. `top` is the upper edge, or the middle of
  // the label when centreY is set: the error with top 370 and height 40 starts at 350.
  auto place = [&](QLabel* l, double maxWidth, int top, bool centreY) {
    int mw = static_cast<int>(maxWidth);
    QMargins in = l->contentsMargins();
    // Natural width of the text, wrapped only where it exceeds the limit.
    QRect text = l->fontMetrics().boundingRect(QRect(0, 0, std::max(mw - in.left() - in.right(), 1), 100000),
                                               Qt::TextWordWrap | Qt::AlignCenter, l->text());
    // Two spare pixels keep the label from wrapping a line that was measured as just fitting.
    int lw = std::min(text.width() + in.left() + in.right() + 2, mw);
    int lh = l->heightForWidth(lw);
    if (lh <= 0) lh = text.height() + in.top() + in.bottom();
    l->setGeometry((w - lw) / 2, centreY ? top - lh / 2 : top, lw, lh);
  };
  place(hud_, 0.8 * w, 64, false);
  place(errorLabel_, 0.85 * w, h / 2 + 70, true);
  placeSubtitle();
}

// Applies the stored layout to the current text, so it has to run after a change of either.
// centerX counts from the middle of the screen, and y is the label's top edge or its bottom edge,
// depending on anchorTop.
void PlayerScreen::placeSubtitle() {
  const int w = width();
  const player::SubtitleLayout& lay = subLayout_;
  QFont f = subLabel_->font();
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(lay.fontPx))));
  f.setWeight(QFont::DemiBold);
  subLabel_->setFont(f);
  // The narrower of 86 percent of the screen and the layout's own limit, but at least 1 so that
  // measuring works before the screen has a size.
  double maxW = std::max(1.0, std::min(0.86 * w, lay.maxWidth));
  QMargins in = subLabel_->contentsMargins();
  QFontMetrics fm(f);
  QRect text = fm.boundingRect(QRect(0, 0, std::max(static_cast<int>(maxW) - in.left() - in.right(), 1), 100000),
                               Qt::TextWordWrap | Qt::AlignCenter, subLabel_->text());
  int lw = std::min(text.width() + in.left() + in.right() + 2, static_cast<int>(maxW));
  // At most four lines.
  int lh = std::min(text.height(), fm.lineSpacing() * 4) + in.top() + in.bottom();
  double cx = w / 2.0 + lay.centerX;
  int x = static_cast<int>(std::lround(cx - lw / 2.0));
  // With a bottom anchor at y 600 and a label 60 high the top is 540, so extra lines grow upward.
  int y = static_cast<int>(std::lround(lay.anchorTop ? lay.y : lay.y - lh));
  subLabel_->setGeometry(x, y, lw, lh);
}

void PlayerScreen::resizeEvent(QResizeEvent*) {
  layoutViews();
  // After layoutViews, so that a layout based on the bars' geometry sees their new positions.
  if (auto s = vc_.lock()) s->extras().layoutSubs();
}

// ---- player::Screen

void PlayerScreen::setTitle(const std::string& title) { titleLabel_->setText(q(title)); }

// Without a text the label is hidden. The layout runs again because the label's size depends on
// its text.
void PlayerScreen::setError(const std::optional<std::string>& text) {
  errorLabel_->setText(text ? q(*text) : QString());
  errorLabel_->setVisible(text.has_value());
  layoutViews();
}

void PlayerScreen::setSpinner(bool running) { spinner_->setRunning(running); }

void PlayerScreen::setHud(const std::string& text, double opacity) {
  // Otherwise a fade still running would go on lowering the opacity of the new message.
  hudAnim_->stop();
  // Any positive opacity shows the message at once at full strength. Zero fades out from the
  // present opacity over 250 ms and ignores `text`, so the old words stay readable as they go.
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

// While locked, `visible` shows only the lock button: the overlay fades out and the lock fades in.
// Each fade starts from the present opacity, so reversing one halfway does not jump.
void PlayerScreen::setControlsVisible(bool visible, bool locked) {
  overlayAnim_->stop();
  overlayAnim_->setDuration(visible ? 200 : 250);
  overlayAnim_->setStartValue(overlayFx_->opacity());
  overlayAnim_->setEndValue(visible && !locked ? 1.0 : 0.0);
  overlayAnim_->start();
  // Changed at once and not at the end of the fade: a widget at opacity 0 still takes the mouse,
  // and a click meant for the picture would hit an unseen button.
  overlay_->setAttribute(Qt::WA_TransparentForMouseEvents, !visible || locked);
  lockAnim_->stop();
  lockAnim_->setDuration(visible ? 200 : 250);
  lockAnim_->setStartValue(lockFx_->opacity());
  lockAnim_->setEndValue(visible ? 1.0 : 0.0);
  lockAnim_->start();
  lockBtn_->setAttribute(Qt::WA_TransparentForMouseEvents, !visible);
  if (visible) unsetCursor();
}

void PlayerScreen::setSeek(double fraction, const std::string& accessibility) {
  // A value such as 0/0, from a title without a duration, leaves the bar where it is. During a
  // drag the user's position wins over playback.
  if (std::isfinite(fraction) && !seekBar_->isScrubbing()) seekBar_->setValue(fraction);
  seekBar_->setAccessibleDescription(q(accessibility));
}

void PlayerScreen::setTimes(const std::optional<std::string>& cur, const std::string& dur) {
  // Without a current time the label keeps what it shows; the duration is set on every call.
  if (cur) curLabel_->setText(q(*cur));
  durLabel_->setText(q(dur));
}

void PlayerScreen::setPlaySymbol(const std::string& symbol) { setSymbol(playBtn_, symbol, 22); }
void PlayerScreen::setFillSymbol(const std::string& symbol) { setSymbol(fillBtn_, symbol, 18); }
void PlayerScreen::setPipSymbol(const std::string& symbol) { setSymbol(pipBtn_, symbol, 20); }
void PlayerScreen::setLockSymbol(const std::string& symbol) { setSymbol(lockBtn_, symbol, 20); }
void PlayerScreen::setNextHidden(bool hidden) {
  nextBtn_->setVisible(!hidden);
  // Showing or hiding the button changes the left group's width, and with it the room for the text
  // buttons.
  fitBar();
}
void PlayerScreen::setSkipButton(const std::string& title, const player::MenuSpec& menu) {
  applyMenu(skipBtn_, title, menu);
}
void PlayerScreen::setSpeedButton(const std::string& title, const player::MenuSpec& menu) {
  applyMenu(speedBtn_, title, menu);
}

void PlayerScreen::setVolumeUI(const std::string& symbol, double value, const std::string& accessibility) {
  setSymbol(volBtn_, symbol, 17);
  // Updates during a drag would pull the handle away from the pointer.
  if (!volBar_->isScrubbing()) volBar_->setValue(value);
  volBar_->setAccessibleDescription(q(accessibility));
}

void PlayerScreen::setVideoTone(double dim, double glow) {
  if (pv_) pv_->setTone(dim, glow);
}

void PlayerScreen::setBrightnessButton(const std::string& symbol, const std::string& title,
                                       const player::MenuSpec& menu) {
  setSymbol(brightBtn_, symbol, 18);
  applyMenu(brightBtn_, title, menu);
}

void PlayerScreen::setSubtitleButton(const std::string& title, bool menuOnClick) {
  barfit::setLabel(ccBtn_, q(title));
  fitBar();
  // InstantPopup opens the menu on press; DelayedPopup leaves a short click to the quick toggle
  // and opens the menu only when the button is held.
  ccBtn_->setPopupMode(menuOnClick ? QToolButton::InstantPopup : QToolButton::DelayedPopup);
}

void PlayerScreen::setSubtitleMenu(const player::MenuSpec& menu) { renderMenu(ccBtn_->menu(), menu); }

void PlayerScreen::setSubtitleText(const std::string& text) {
  subLabel_->setText(q(text));
  placeSubtitle();
}

void PlayerScreen::setSubtitleVisible(bool visible) {
  // Placed before it appears, so it does not flash at an outdated position.
  if (visible) placeSubtitle();
  subLabel_->setVisible(visible);
}

bool PlayerScreen::subtitleVisible() const { return subLabel_->isVisible(); }

void PlayerScreen::setSubtitleLayout(const player::SubtitleLayout& layout) {
  // Kept, because later texts are placed with it until another layout arrives.
  subLayout_ = layout;
  placeSubtitle();
}

player::SizeF PlayerScreen::viewSize() const { return {double(width()), double(height())}; }

// Uses the same font size rule and weight as placeSubtitle; the two must agree, or the controller
// would plan with sizes the label does not have. The result is the bare text, without the label's
// insets.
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
  box->addButton(q(alert.cancel), QMessageBox::RejectRole);
  QPushButton* ok = box->addButton(q(alert.confirm), QMessageBox::AcceptRole);
  box->setDefaultButton(ok);
  // A copy for the handler: the box opens without blocking, so `alert` may be gone by the time a
  // button is clicked.
  auto confirmed = alert.confirmed;
  connect(box, &QMessageBox::buttonClicked, box, [ok, confirmed](QAbstractButton* b) {
    if (b == static_cast<QAbstractButton*>(ok) && confirmed) confirmed();
  });
  box->open();
}

QLabel* PlayerScreen::subtitleLabel() const { return subLabel_; }

void PlayerScreen::setFullScreenSymbol(bool fullScreen) {
  setSymbol(fullBtn_, fullScreen ? "arrow.down.right.and.arrow.up.left" : "arrow.up.left.and.arrow.down.right", 17);
}

void PlayerScreen::attachVideo(bool attached) {
  if (pv_) pv_->setAttached(attached);
}

// Afterwards pv_ is null, which the other methods check for. The view is still a child of this
// screen, so the caller has to give it a new parent before the screen is deleted, or it is deleted
// along with it.
PlayerView* PlayerScreen::releaseVideoView() { return std::exchange(pv_, nullptr); }

// Takes a view only when the screen has none. The new child would land on top of everything, so it
// is lowered beneath the subtitles and controls, and it is shown again because the change of
// parent hid it.
void PlayerScreen::adoptVideoView(PlayerView* view) {
  if (!view || pv_) return;
  pv_ = view;
  pv_->setParent(this);
  pv_->lower();
  pv_->show();
  layoutViews();
}

bool PlayerScreen::overBars(QPointF p) const {
  auto vc = vc_.lock();
  if (!vc || !vc->controlsVisible()) return false;
  // Only the height counts, with some slack around the bars: a top bar ending at 54 covers
  // everything down to 62, and the bottom bar starts counting 12 above its edge. Hidden controls
  // never count.
  return p.y() <= topBar_->geometry().bottom() + 1 + 8 || p.y() >= bottomBar_->geometry().top() - 12;
}

bool PlayerScreen::onControl(QPointF p) const {
  // Climbs from the innermost child towards the screen, so a part inside a button or bar counts as
  // that control, while labels and empty overlay space do not.
  for (QWidget* w = childAt(p.toPoint()); w && w != this; w = w->parentWidget())
    if (qobject_cast<QAbstractButton*>(w) || qobject_cast<ScrubBar*>(w) || qobject_cast<QAbstractSlider*>(w))
      return true;
  return false;
}

bool PlayerScreen::pointerOverBars() const {
  QPoint p = mapFromGlobal(QCursor::pos());
  return rect().contains(p) && overBars(p);
}

bool PlayerScreen::volumeBarDragging() const { return volBar_->isScrubbing(); }

player::ScreenGeometry PlayerScreen::layoutGeometry() const {
  player::ScreenGeometry g;
  g.width = width();
  g.height = height();
  // The seek bar sits several widgets deep, so its position has to be mapped. The bars' own
  // geometry can be used directly, because their parent, the overlay, starts at the screen's
  // origin.
  QPoint bar = seekBar_->mapTo(this, QPoint(0, 0));
  g.seekBarLeft = bar.x();
  g.seekBarWidth = seekBar_->width();
  g.topBarBottom = topBar_->geometry().bottom() + 1;
  g.bottomBarTop = bottomBar_->geometry().top();
  // Left unset while no subtitle is on screen, so the controller can tell this from an empty
  // rectangle.
  if (subLabel_->isVisible()) {
    QRect r = subLabel_->geometry();
    g.subtitle = player::RectF{double(r.x()), double(r.y()), double(r.width()), double(r.height())};
  }
  return g;
}

void PlayerScreen::setPreview(bool shown, double centerX, const std::string& time) {
  if (!shown) {
    previewBox_->hide();
    return;
  }
  // Centred on x, its bottom 8 points above the seek bar.
  int top = seekBar_->mapTo(this, QPoint(0, 0)).y() - 8 - ScrubPreviewBox::kHeight;
  previewBox_->move(static_cast<int>(std::lround(centerX - ScrubPreviewBox::kWidth / 2.0)), top);
  previewBox_->setTime(q(time));
  previewBox_->show();
}

void PlayerScreen::setPreviewEngine(media::MediaPlayer* engine) {
  auto* mpv = dynamic_cast<MpvPlayer*>(engine);
  // The box reports when its surface can draw. An engine of another kind has no such surface, so
  // the controller is told at once below; a null engine only clears the box and reports nothing.
  previewBox_->setEngine(mpv ? mpv->handle() : nullptr, [w = vc_] {
    if (auto s = w.lock()) s->previewSurfaceReady();
  });
  if (engine && !mpv) {
    if (auto s = vc_.lock()) s->previewSurfaceReady();
  }
}

// mouseMoveEvent brings the pointer back, and so does showing the controls.
void PlayerScreen::hidePointerUntilMoved() { setCursor(Qt::BlankCursor); }

bool PlayerScreen::applicationActive() const {
  return QGuiApplication::applicationState() == Qt::ApplicationActive;
}

// ---- input (minimal desktop handling)

namespace {
std::optional<player::Key> keyOf(int key) {
  using K = player::Key;
  switch (key) {
    case Qt::Key_Space: return K::space;
    case Qt::Key_Left: return K::left;
    case Qt::Key_Right: return K::right;
    case Qt::Key_Up: return K::up;
    case Qt::Key_Down: return K::down;
    case Qt::Key_Escape: return K::escape;
    case Qt::Key_K: return K::k;
    case Qt::Key_J: return K::j;
    case Qt::Key_L: return K::l;
    case Qt::Key_M: return K::m;
    case Qt::Key_F: return K::f;
    case Qt::Key_N: return K::n;
    case Qt::Key_C: return K::c;
    case Qt::Key_BracketLeft: return K::bracketLeft;
    case Qt::Key_BracketRight: return K::bracketRight;
    default: return std::nullopt;
  }
}
}  // namespace

// Maps a key event to an action, or to none when the key should go its usual way. eventFilter
// relies on this result to decide whether to swallow the event.
std::optional<player::KeyAction> PlayerScreen::keyAction(QObject* target, QKeyEvent* e) const {
  if (!isVisible()) return std::nullopt;
  // Only keys typed into the player's own window (a menu or dialog of its
  // own keeps its keys).
  auto* w = qobject_cast<QWidget*>(target);
  if (!w || w->window() != window() || QApplication::activePopupWidget() || QApplication::activeModalWidget())
    return std::nullopt;
  auto key = keyOf(e->key());
  if (!key) return std::nullopt;
  // The keypad flag says where the key is, not that a modifier is held, so it is ignored. Any
  // modifier other than Shift leaves the key alone: Ctrl+C does not toggle the subtitles.
  Qt::KeyboardModifiers mods = e->modifiers() & ~(Qt::KeypadModifier | Qt::GroupSwitchModifier);
  if (mods != Qt::NoModifier && mods != Qt::ShiftModifier) return std::nullopt;
  return player::matchKey(*key, mods == Qt::ShiftModifier);
}

bool PlayerScreen::ownsMenu(const QMenu* menu) const {
  // Menus are windows of their own: the parent chain crosses windows.
  for (const QObject* p = menu->parent(); p; p = p->parent())
    if (p == this) return true;
  return false;
}

bool PlayerScreen::eventFilter(QObject* o, QEvent* e) {
  // The player's keys win over whatever widget of the window has the focus.
  if (e->type() == QEvent::ShortcutOverride || e->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(e);
    if (auto action = keyAction(o, k)) {
      e->accept();
      // Qt first offers a key as ShortcutOverride; accepting that keeps shortcuts from taking it
      // and lets it arrive as a KeyPress. Acting only on the latter performs the action once.
      if (e->type() == QEvent::KeyPress)
        if (auto s = vc_.lock()) s->perform(*action);
      return true;
    }
  }
  // The player's menus open inside its window (where they fit), not past its edge.
  if (e->type() == QEvent::Show)
    if (auto* menu = qobject_cast<QMenu*>(o); menu && ownsMenu(menu)) {
      const QRect area = window()->geometry();
      QRect r = menu->geometry();
      // std::clamp needs its lower bound not to exceed the upper one, which holds only for a menu
      // that fits inside the window; a larger one stays where Qt put it.
      if (r.width() <= area.width() && r.height() <= area.height()) {
        // In a window covering 0 to 999, a menu 200 wide at 900 moves to 999 + 1 - 200 = 800.
        r.moveLeft(std::clamp(r.left(), area.left(), area.right() + 1 - r.width()));
        r.moveTop(std::clamp(r.top(), area.top(), area.bottom() + 1 - r.height()));
        menu->move(r.topLeft());
      }
    }
  return QWidget::eventFilter(o, e);
}

void PlayerScreen::keyPressEvent(QKeyEvent* e) {
  if (auto action = keyAction(this, e)) {
    if (auto s = vc_.lock()) s->perform(*action);
    e->accept();
    return;
  }
  QWidget::keyPressEvent(e);
}

namespace {
int buttonMask(Qt::MouseButtons b) {
  return (b & Qt::LeftButton ? player::kPrimaryButton : 0) | (b & Qt::RightButton ? player::kSecondaryButton : 0) |
         (b & Qt::MiddleButton ? player::kMiddleButton : 0);
}
player::PointF at(const QMouseEvent* e) { return {e->position().x(), e->position().y()}; }
}  // namespace

void PlayerScreen::mousePressEvent(QMouseEvent* e) {
  // The button that caused this event, not the set of those held down.
  gestures_->press(at(e), buttonMask(e->button()));
  e->accept();
}

// The second press of a double click comes as its own event: a press all the same.
void PlayerScreen::mouseDoubleClickEvent(QMouseEvent* e) { mousePressEvent(e); }

void PlayerScreen::mouseReleaseEvent(QMouseEvent* e) {
  // Only the release of the last button ends the gesture; letting go of one while another is held
  // does not.
  if (e->buttons() == Qt::NoButton) gestures_->release(at(e));
  e->accept();
}

void PlayerScreen::focusOutEvent(QFocusEvent* e) {
  // The release may go elsewhere once the focus is lost, so a gesture left open could stay active.
  gestures_->cancel();
  QWidget::focusOutEvent(e);
}

void PlayerScreen::mouseMoveEvent(QMouseEvent* e) {
  auto s = vc_.lock();
  if (!s) return;
  if (cursor().shape() == Qt::BlankCursor) unsetCursor();
  // Movement feeds a gesture only between press and release, but the controller hears of each move
  // below. These events come without a button held because mouse tracking is on.
  if (gestures_->tracking()) gestures_->move(at(e));
  s->pointerMoved(true, at(e));
}

void PlayerScreen::leaveEvent(QEvent*) {
  if (auto s = vc_.lock()) s->pointerMoved(false, {});
}

void PlayerScreen::wheelEvent(QWheelEvent* e) {
  auto s = vc_.lock();
  if (!s) return;
  // A wheel notch counts as 30 points; upward (positive) raises the volume.
  double up = e->pixelDelta().isNull() ? e->angleDelta().y() / 120.0 * 30 : e->pixelDelta().y();
  // The start of a touchpad scroll is reported on its own with no distance, ahead of any movement
  // in the same event.
  if (e->phase() == Qt::ScrollBegin) s->scrolled(true, 0);
  if (up != 0) s->scrolled(false, -up);
  e->accept();
}

// ------------------------------------------------------------------ host

PlayerWindowHost::PlayerWindowHost(QWidget* window, player::PlayerFactory& players, bool silent)
    : window_(window), players_(players), silent_(silent) {
  // Needed because the screen is placed by hand over the window and has to follow its size.
  if (window) window->installEventFilter(this);
}

PlayerWindowHost::~PlayerWindowHost() {
  // A player still on screen (or in its floating window) goes now, while the
  // main executor still runs.
  if (pip_) pip_->stop();
  if (shown_) dismiss(*shown_);
  auto& ports = players_.ports();
  // Each port is cleared only if it still points to this host's object, as another host may have
  // installed its own since. The ports hold plain pointers, so they must not outlive what they
  // point to.
  if (ports.pictureInPicture == pip_.get()) ports.pictureInPicture = nullptr;
  if (ports.host == this) ports.host = nullptr;
  if (mpris_ && ports.nowPlaying == mpris_.get()) ports.nowPlaying = nullptr;
}

// May be called again: the existing media controls and floating window are kept and only put back
// into the ports.
void PlayerWindowHost::install() {
  auto& ports = players_.ports();
  ports.host = this;
  if (!mpris_) mpris_ = std::make_unique<PlayerMpris>();
  if (!pip_) pip_ = std::make_unique<PipWindow>(*this);
  ports.pictureInPicture = pip_.get();
  ports.nowPlaying = mpris_.get();
  bool silent = silent_;
  // Captures `silent` by value and the player factory by reference, but not the host: the
  // destructor leaves this function in the ports, so it must not refer to the host.
  ports.engines = [silent, &players = players_](bool preview) -> std::unique_ptr<media::MediaPlayer> {
    MpvPlayer::Options o;
    // The preview draws into its box too, and never makes a sound.
    o.headless = false;
    o.preview = preview;
    o.noAudio = silent || preview;
    o.requestHeaders = players.server().requestHeaders();
    return std::make_unique<MpvPlayer>(o);
  };
}

// Replaces any screen already shown, then shows, attaches and starts the new one. The order
// matters: the controller needs its screen attached before viewDidLoad, and loading waits for the
// video surface.
bool PlayerWindowHost::present(const std::shared_ptr<PlayerVC>& vc) {
  if (!window_) return false;
  if (screen_) {
    // The empty handler holds the previous controller until its screen is really destroyed, since
    // that screen's surface still uses the engine.
    QObject::connect(screen_.data(), &QObject::destroyed, [keep = shown_] {});
    screen_->deleteLater();
  }
  shown_ = vc;
  // Back from picture in picture: the surface that drew there comes along.
  PlayerView* video = pip_ ? pip_->takeView(*vc) : nullptr;
  auto* screen = new PlayerScreen(vc, window_, video);
  screen_ = screen;
  screen->setGeometry(window_->rect());
  screen->show();
  screen->raise();
  vc->attachScreen(screen);
  // Noted only when this call made the change, so dismiss does not take a window out of full
  // screen that was there already.
  if (!(window_->windowState() & Qt::WindowFullScreen)) {
    window_->setWindowState(window_->windowState() | Qt::WindowFullScreen);
    enteredFullScreen_ = true;
  }
  screen->setFocus();
  // The controller loads its title once the video surface can take frames (or
  // after a second without GL, so that sound and controls still work).
  std::weak_ptr<PlayerVC> w = vc;
  // Once per screen (a player shown again catches its new screen up).
  auto start = [w, once = std::make_shared<bool>(false)] {
    auto s = w.lock();
    if (!s || *once) return;
    *once = true;
    s->viewDidLoad();
    s->viewDidAppear();
  };
  if (screen->videoView()->ready()) {
    start();
  } else {
    screen->videoView()->onReady = start;
    // The screen is the timer's context, so nothing fires if it is deleted within the second.
    QTimer::singleShot(1000, screen, start);
  }
  return true;
}

void PlayerWindowHost::dismiss(PlayerVC& vc) {
  if (shown_.get() != &vc) return;
  // Keeps the controller alive until this function returns: `vc` refers to the object in shown_,
  // which is reset below before its last use.
  auto keep = shown_;
  vc.viewWillDisappear();
  // Detached before the screen goes away, so the controller makes no further calls on it.
  vc.attachScreen(nullptr);
  if (screen_) {
    // Deleted once the current event (perhaps a click on one of its own
    // buttons) is over. The controller, and with it the engine, stays alive
    // until then: the surface's render context must go first.
    PlayerScreen* s = screen_.data();
    s->hide();
    QObject::connect(s, &QObject::destroyed, [keep] {});
    s->deleteLater();
    screen_.clear();
  }
  shown_.reset();
  if (enteredFullScreen_ && window_) window_->setWindowState(window_->windowState() & ~Qt::WindowFullScreen);
  enteredFullScreen_ = false;
  // Last, when the host no longer counts the player as shown and the window is back in its former
  // state.
  vc.viewDidDisappear();
}

// screen_ turns null by itself if the window deletes the screen, and the player then no longer
// counts as presented.
bool PlayerWindowHost::isPresented(const PlayerVC& vc) const { return shown_.get() == &vc && screen_; }

bool PlayerWindowHost::isFullScreen() const { return window_ && (window_->windowState() & Qt::WindowFullScreen); }

void PlayerWindowHost::toggleFullScreen() {
  if (!window_) return;
  window_->setWindowState(window_->windowState() ^ Qt::WindowFullScreen);
  // With the mark cleared, dismiss leaves the window in the state chosen here.
  enteredFullScreen_ = false;  // the user decides from now on
  if (screen_) screen_->setFullScreenSymbol(isFullScreen());
}

bool PlayerWindowHost::eventFilter(QObject* o, QEvent* e) {
  if (o == window_ && e->type() == QEvent::Resize && screen_) screen_->setGeometry(window_->rect());
  // Catches changes made outside the player, such as by the window manager, so the button's icon
  // keeps up.
  if (o == window_ && e->type() == QEvent::WindowStateChange && screen_)
    screen_->setFullScreenSymbol(isFullScreen());
  return QObject::eventFilter(o, e);
}

// The player screen's frame: its layers, top bar, symbols, layout, input and video surface; its window host.
#include "playback/screen/PlayerScreen.h"

#include <QAbstractSlider>
#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QTimer>
#include <QToolButton>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <utility>

#include "playback/screen/GradientView.h"
#include "playback/engine/EngineSource.h"
#include "playback/screen/PaddedLabel.h"
#include "playback/screen/PlayerMpris.h"
#include "playback/screen/PlayerScreenParts.h"
#include "playback/screen/PlayerView.h"
#include "playback/screen/PipWindow.h"
#include "playback/screen/ScrubBar.h"
#include "playback/screen/ScrubPreviewBox.h"
#include "playback/screen/WindowFit.h"
#include "platform/Shared.h"

using playerui::onController;
using playerui::q;

// Icons for the symbol names the player uses, drawn in white.
QIcon playerSymbolIcon(const std::string& name, int pt) {
  const int s = pt + 8;
  QPixmap pm(s * 2, s * 2);
  pm.setDevicePixelRatio(2);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(Qt::white, std::max(1.6, pt / 10.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  const double m = 4, w = s - 2 * m;
  auto at = [&](double fx, double fy) { return QPointF(m + fx * w, m + fy * w); };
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
    if (out) {
      arrowHead(at(0.1, 0.1), at(0.42, 0.42));
      arrowHead(at(0.9, 0.9), at(0.58, 0.58));
    } else {
      arrowHead(at(0.42, 0.42), at(0.1, 0.1));
      arrowHead(at(0.58, 0.58), at(0.9, 0.9));
    }
  } else if (name == "ellipsis") {
    p.setBrush(Qt::white);
    p.setPen(Qt::NoPen);
    for (double fx : {0.18, 0.5, 0.82}) p.drawEllipse(at(fx, 0.5), w * 0.09, w * 0.09);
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
      p.drawLine(at(0.5 + (r + 0.1) * std::cos(a), 0.5 + (r + 0.1) * std::sin(a)),
                 at(0.5 + ray * std::cos(a), 0.5 + ray * std::sin(a)));
    }
  }
  return QIcon(pm);
}

// ------------------------------------------------------------------ screen

PlayerScreen::PlayerScreen(const std::shared_ptr<PlayerVC>& vc, QWidget* parent, PlayerView* video)
    : QWidget(parent), vc_(vc) {
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet("PlayerScreen { background: black; }");
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  media::MediaPlayer& engine = vc->player();

  // Video surface, then the subtitle label, the overlay with its bars, the
  // lock, the scrub preview, the HUD, spinner, error.
  if (video) {
    pv_ = video;
    pv_->setParent(this);
    pv_->show();
  } else {
    pv_ = new PlayerView(engine.drawsVideo() ? &engine : nullptr, this);
  }
  buildSubtitleBand();
  buildControlsOverlay();

  const bool desk = vc->desktopUI();
  // Top bar.
  topBar_ = new QWidget(overlay_);
  auto* top = new QHBoxLayout(topBar_);
  top->setContentsMargins(0, 0, 0, 0);
  top->setSpacing(14);
  closeBtn_ = button("chevron.left", 20, L("返回（Esc）", "Back (Esc)"));
  titleLabel_ = new ElidedLabel(topBar_);  // plain text: page titles come from the web
  titleLabel_->setStyleSheet("color: white; font-size: 16px; font-weight: 600;");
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
  routeBtn_->setStyleSheet(routeBtn_->styleSheet() + "QToolButton::menu-indicator { image: none; }");
  routeBtn_->setMenu(new QMenu(routeBtn_));
  routeBtn_->setVisible(vc->hasAudioRoutes());
  top->addWidget(routeBtn_);

  buildBottomBar();

  // The lock stays when the other controls fade while the screen is locked.
  lockBtn_ = button("lock.open.fill", 20, L("锁定屏幕", "Lock screen"));
  lockBtn_->setStyleSheet("QToolButton { border: none; background: rgba(0,0,0,89); border-radius: 22px; }");
  lockBtn_->setFixedSize(44, 44);
  lockFx_ = new QGraphicsOpacityEffect(lockBtn_);
  lockFx_->setOpacity(1);
  lockBtn_->setGraphicsEffect(lockFx_);
  lockAnim_ = new QPropertyAnimation(lockFx_, "opacity", this);
  // Neither layout shows the screen lock (nor fit/fill), so nothing locks
  // the screen.
  lockBtn_->setVisible(false);

  previewBox_ = new ScrubPreviewBox(this);
  buildMessageLayers();

  // Wiring: each handler reaches the controller through a weak reference.
  connect(closeBtn_, &QToolButton::clicked, this, onController(vc_, [](PlayerVC& s) {
            if (s.pipActive()) s.extras().stopPip();
            if (auto* h = s.players().host()) h->dismiss(s);
          }));
  qApp->installEventFilter(this);
  connect(lockBtn_, &QToolButton::clicked, this, onController(vc_, [](PlayerVC& s) { s.toggleLock(); }));
  connect(pipBtn_, &QToolButton::clicked, this, onController(vc_, [](PlayerVC& s) { s.togglePip(); }));
  connect(routeBtn_->menu(), &QMenu::aboutToShow, this, [this] {
    if (auto s = vc_.lock()) applyMenu(routeBtn_, "", s->audioRouteMenu());
  });

  // Gestures on the picture; a double tap only on the touch interface.
  gestures_ = std::make_unique<player::PointerGestures>(!desk);
  gestures_->shouldReceive = [this](int buttons, player::PointF p) {
    auto s = vc_.lock();
    return s && s->gestureShouldReceive(buttons, p, onControl(QPointF(p.x, p.y)));
  };
  gestures_->onTap = [w = vc_](player::PointF p, double time) {
    if (auto s = w.lock()) s->onTap(p, time);
  };
  gestures_->onDoubleTap = [w = vc_](player::PointF p) {
    if (auto s = w.lock()) s->onDoubleTap(p);
  };
  gestures_->onLongPress = [w = vc_](player::GestureState st, player::PointF) {
    if (auto s = w.lock()) s->onLongPress(st);
  };
  gestures_->onPan = [w = vc_, this](const player::PanEvent& e) {
    if (auto s = w.lock()) s->onPan(e, [this] { gestures_->resetTranslation(); });
  };
  helpBtn_->setPopupMode(QToolButton::InstantPopup);
  helpBtn_->setStyleSheet(helpBtn_->styleSheet() + "QToolButton::menu-indicator { image: none; }");
  applyMenu(helpBtn_, "", vc->shortcutsMenu());
  helpBtn_->setAccessibleName(q(L("快捷键", "Keyboard shortcuts")));
  auto* host = vc->players().host();
  setFullScreenSymbol(host && host->isFullScreen());
  layoutViews();
}

PlayerScreen::~PlayerScreen() {
  qApp->removeEventFilter(this);
  setBlocked(false);
}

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
  b->setIcon(playerSymbolIcon(symbol, size));
  b->setIconSize(QSize(size + 8, size + 8));
  b->setProperty("symbol", q(symbol));
}

void PlayerScreen::layoutViews() {
  const int w = width(), h = height();
  fitBar();
  if (pv_) pv_->setGeometry(0, 0, w, h);
  overlay_->setGeometry(0, 0, w, h);
  topBar_->setGeometry(16, 10, std::max(w - 32, 0), 44);
  int bh = bottomBar_->sizeHint().height();
  bottomBar_->setGeometry(16, h - 8 - bh, std::max(w - 32, 0), bh);
  topShade_->setGeometry(0, 0, w, topBar_->geometry().bottom() + 1 + 30);
  int shadeTop = bottomBar_->geometry().top() - 40;
  bottomShade_->setGeometry(0, shadeTop, w, h - shadeTop);
  lockBtn_->move(12, h / 2 - lockBtn_->height() / 2);
  placeMessages();
  placeSubtitle();
}

void PlayerScreen::resizeEvent(QResizeEvent*) {
  layoutViews();
  if (auto s = vc_.lock()) s->extras().layoutSubs();
  // The bars moved; the pointer may have stayed where it was.
  seekBar_->refreshHover();
}

// ---- player::Screen

void PlayerScreen::setTitle(const std::string& title) {
  titleLabel_->setFullText(q(title));
  emit titleChanged(titleLabel_->text());
}

void PlayerScreen::setPipSymbol(const std::string& symbol) { setSymbol(pipBtn_, symbol, 20); }
void PlayerScreen::setLockSymbol(const std::string& symbol) { setSymbol(lockBtn_, symbol, 20); }

void PlayerScreen::setVideoTone(double dim, double glow) {
  if (pv_) pv_->setTone(dim, glow);
}

player::SizeF PlayerScreen::viewSize() const { return {double(width()), double(height())}; }

void PlayerScreen::attachVideo(bool attached) {
  if (pv_) pv_->setAttached(attached);
}

PlayerView* PlayerScreen::releaseVideoView() { return std::exchange(pv_, nullptr); }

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
  return p.y() <= topBar_->geometry().bottom() + 1 + 8 || p.y() >= bottomBar_->geometry().top() - 12;
}

bool PlayerScreen::onControl(QPointF p) const {
  for (QWidget* w = childAt(p.toPoint()); w && w != this; w = w->parentWidget())
    if (qobject_cast<QAbstractButton*>(w) || qobject_cast<ScrubBar*>(w) || qobject_cast<QAbstractSlider*>(w))
      return true;
  return false;
}

bool PlayerScreen::pointerOverBars() const {
  QPoint p = mapFromGlobal(QCursor::pos());
  return rect().contains(p) && overBars(p);
}

player::ScreenGeometry PlayerScreen::layoutGeometry() const {
  player::ScreenGeometry g;
  g.width = width();
  g.height = height();
  QPoint bar = seekBar_->mapTo(this, QPoint(0, 0));
  g.seekBarLeft = bar.x();
  g.seekBarWidth = seekBar_->width();
  g.topBarBottom = topBar_->geometry().bottom() + 1;
  g.bottomBarTop = bottomBar_->geometry().top();
  if (subLabel_->isVisible()) {
    QRect r = subLabel_->geometry();
    g.subtitle = player::RectF{double(r.x()), double(r.y()), double(r.width()), double(r.height())};
  }
  return g;
}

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

std::optional<player::KeyAction> PlayerScreen::keyAction(QObject* target, QKeyEvent* e) const {
  if (!isVisible()) return std::nullopt;
  // Only keys typed into the player's own window (a menu or dialog of its
  // own keeps its keys).
  auto* w = qobject_cast<QWidget*>(target);
  if (!w || w->window() != window() || QApplication::activePopupWidget() || QApplication::activeModalWidget())
    return std::nullopt;
  auto key = keyOf(e->key());
  if (!key) return std::nullopt;
  Qt::KeyboardModifiers mods = e->modifiers() & ~(Qt::KeypadModifier | Qt::GroupSwitchModifier);
  if (mods != Qt::NoModifier && mods != Qt::ShiftModifier) return std::nullopt;
  return player::matchKey(*key, mods == Qt::ShiftModifier);
}

bool PlayerScreen::eventFilter(QObject* o, QEvent* e) {
  // The player's keys win over whatever widget of the window has the focus.
  if (e->type() == QEvent::ShortcutOverride || e->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(e);
    if (auto action = keyAction(o, k)) {
      e->accept();
      if (e->type() == QEvent::KeyPress)
        if (auto s = vc_.lock()) s->perform(*action);
      return true;
    }
  }
  // The player's menus open inside its window (where they fit), not past its edge.
  if (e->type() == QEvent::Show) keepMenuInWindow(o);
  // A dialog over the player's window (its own question, or any other) is a
  // question: the video waits for it.
  if (o == window() && (e->type() == QEvent::WindowBlocked || e->type() == QEvent::WindowUnblocked))
    setBlocked(e->type() == QEvent::WindowBlocked);
  return QWidget::eventFilter(o, e);
}

void PlayerScreen::setBlocked(bool blocked) {
  if (blocked == blocked_) return;
  blocked_ = blocked;
  if (auto s = vc_.lock()) {
    if (blocked)
      s->questionShown();
    else
      s->questionEnded();
  }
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
  gestures_->press(at(e), buttonMask(e->button()));
  e->accept();
}

// The second press of a double click comes as its own event: a press all the same.
void PlayerScreen::mouseDoubleClickEvent(QMouseEvent* e) { mousePressEvent(e); }

// Clicks count by the times the window system gave them (milliseconds), not
// by when they were handled; an event made without one counts by the clock.
void PlayerScreen::mouseReleaseEvent(QMouseEvent* e) {
  if (e->buttons() == Qt::NoButton)
    gestures_->release(at(e), e->timestamp() ? std::optional<double>(e->timestamp() / 1000.0) : std::nullopt);
  e->accept();
}

void PlayerScreen::focusOutEvent(QFocusEvent* e) {
  gestures_->cancel();
  QWidget::focusOutEvent(e);
}

void PlayerScreen::mouseMoveEvent(QMouseEvent* e) {
  auto s = vc_.lock();
  if (!s) return;
  if (cursor().shape() == Qt::BlankCursor) unsetCursor();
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
  if (e->phase() == Qt::ScrollBegin) s->scrolled(true, 0);
  if (up != 0) s->scrolled(false, -up);
  e->accept();
}

// ------------------------------------------------------------------ host

PlayerWindowHost::PlayerWindowHost(QWidget* window, player::PlayerFactory& players, media::EngineSource& engines,
                                   bool silent)
    : window_(window), players_(players), engines_(engines), silent_(silent), primer_(engines, players.ports()) {
  // A warm-up whose surface never draws (no GL) goes on all the same.
  warmEnd_.setSingleShot(true);
  warmEnd_.setInterval(kWarmUpLimitMs);
  connect(&warmEnd_, &QTimer::timeout, this, &PlayerWindowHost::warmUpDrawn);
  if (!window) return;
  window->installEventFilter(this);
  // The window never gets smaller than the player's controls need (within
  // the screen, decoration included, whatever the scale).
  const QMargins deco = windowfit::expectedDecoration(window);
  const QSize area = windowfit::availableArea(window).size().shrunkBy(deco);
  window->setMinimumSize(window->minimumSize().expandedTo(PlayerScreen::minimumWindowSize(area)));
}

PlayerWindowHost::~PlayerWindowHost() {
  endWarmUp();
  primer_.stop();
  // A player still on screen (or in its floating window) goes now, while the
  // main executor still runs.
  if (pip_) pip_->stop();
  if (shown_) dismiss(*shown_);
  auto& ports = players_.ports();
  if (ports.pictureInPicture == pip_.get()) ports.pictureInPicture = nullptr;
  if (ports.host == this) ports.host = nullptr;
  if (mpris_ && ports.nowPlaying == mpris_.get()) ports.nowPlaying = nullptr;
}

void PlayerWindowHost::install() {
  auto& ports = players_.ports();
  ports.host = this;
  if (!mpris_) mpris_ = std::make_unique<PlayerMpris>();
  if (!pip_) pip_ = std::make_unique<PipWindow>(*this);
  ports.pictureInPicture = pip_.get();
  ports.nowPlaying = mpris_.get();
  bool silent = silent_;
  ports.engines = [self = QPointer<PlayerWindowHost>(this), silent, &players = players_,
                   &engines = engines_](bool preview) {
    // The media library's own messages (a stream's failed requests among
    // them) go to the oldest engine alive: what a warm-up runs goes before a
    // player's engine comes, so that they reach that one.
    if (self && !self->makingWarmUp_) {
      self->endWarmUp();
      self->primer_.stop();
    }
    media::EngineOptions o;
    // The preview draws into its box too, and never makes a sound.
    o.headless = false;
    o.preview = preview;
    o.noAudio = silent || preview;
    o.requestHeaders = players.server().requestHeaders();
    return engines.make(o);
  };
}

void PlayerWindowHost::warmUp() {
  if (!window_ || screen_ || warm_ || players_.current()) return;
  // A title no store holds: its controller never loads anything.
  player::Title unseen;
  unseen.title = " ";
  makingWarmUp_ = true;
  auto vc = players_.create(unseen);
  makingWarmUp_ = false;
  auto* screen = new PlayerScreen(vc, window_, nullptr);
  screen->ensurePolished();
  for (auto* w : screen->findChildren<QWidget*>()) w->ensurePolished();
  if (!window_->isVisible()) {
    delete screen;
    vc.reset();
    primer_.start();
    return;
  }
  // Shown once, small, under everything else in the window and out of reach
  // of keyboard and pointer, until its first frame is on screen: the window's
  // composition of a video surface is then set up as well.
  screen->setEnabled(false);
  screen->setAttribute(Qt::WA_TransparentForMouseEvents);
  screen->setFocusPolicy(Qt::NoFocus);
  screen->setGeometry(0, 0, kWarmUpSide, kWarmUpSide);
  screen->lower();
  warm_ = screen;
  warmVc_ = vc;
  connect(screen->videoView(), &QOpenGLWidget::frameSwapped, this, &PlayerWindowHost::warmUpDrawn,
          Qt::QueuedConnection);
  warmEnd_.start();
  screen->show();
}

void PlayerWindowHost::warmUpDrawn() {
  if (!warm_) return;
  endWarmUp();
  // One engine at a time: the primer's comes once the screen's has gone.
  if (!screen_ && !players_.current()) primer_.start();
}

void PlayerWindowHost::endWarmUp() {
  warmEnd_.stop();
  // The surface (and its render context) before the engine.
  delete warm_.data();
  warmVc_.reset();
}

bool PlayerWindowHost::present(const std::shared_ptr<PlayerVC>& vc) {
  if (!window_) return false;
  endWarmUp();
  primer_.stop();
  if (screen_) {
    QObject::connect(screen_.data(), &QObject::destroyed, [keep = shown_] {});
    screen_->deleteLater();
  } else {
    stateBefore_ = window_->windowState();
    titleBefore_ = window_->windowTitle();
    // The window's focus widget, also while another window is active.
    focusBefore_ = window_->window()->focusWidget();
  }
  shown_ = vc;
  // Back from picture in picture: the surface that drew there comes along.
  PlayerView* video = pip_ ? pip_->takeView(*vc) : nullptr;
  auto* screen = new PlayerScreen(vc, window_, video);
  screen_ = screen;
  screen->setGeometry(window_->rect());
  screen->show();
  screen->raise();
  connect(screen, &PlayerScreen::titleChanged, this, &PlayerWindowHost::showTitle);
  vc->attachScreen(screen);
  showTitle(screen->titleLabel()->text());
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
    QTimer::singleShot(1000, screen, start);
  }
  return true;
}

void PlayerWindowHost::dismiss(PlayerVC& vc) {
  if (shown_.get() != &vc) return;
  auto keep = shown_;
  vc.viewWillDisappear();
  vc.attachScreen(nullptr);
  if (screen_) {
    // Deleted once the current event (perhaps a click on one of its own
    // buttons) is over. The controller, and with it the engine, stays alive
    // until then: the surface's render context must go first.
    PlayerScreen* s = screen_.data();
    giveBackFocus(s);
    s->hide();
    QObject::connect(s, &QObject::destroyed, [keep] {});
    s->deleteLater();
    screen_.clear();
  }
  shown_.reset();
  if (window_) {
    // Back to the window the user had before the player came, whatever was
    // toggled meanwhile.
    constexpr Qt::WindowStates kept = Qt::WindowFullScreen | Qt::WindowMaximized;
    const Qt::WindowStates now = window_->windowState();
    if ((now & kept) != (stateBefore_ & kept)) window_->setWindowState((now & ~kept) | (stateBefore_ & kept));
    window_->setWindowTitle(titleBefore_);
  }
  vc.viewDidDisappear();
}

void PlayerWindowHost::giveBackFocus(QWidget* leaving) {
  if (!window_) return;
  QWidget* top = window_->window();
  auto usable = [&](QWidget* w) {
    return w && w->window() == top && w != leaving && !leaving->isAncestorOf(w) && w->isVisible() &&
           w->isEnabled();
  };
  QWidget* back = focusBefore_.data();
  if (!usable(back)) {
    // The first control of the window in Tab order, outside the player.
    back = nullptr;
    for (QWidget* w = top->nextInFocusChain(); w && w != top; w = w->nextInFocusChain())
      if (usable(w) && (w->focusPolicy() & Qt::TabFocus)) {
        back = w;
        break;
      }
  }
  focusBefore_.clear();
  // Not a Tab: a web page keeps the element it had focused.
  if (back) back->setFocus(Qt::OtherFocusReason);
}

void PlayerWindowHost::showTitle(const QString& title) {
  if (!window_) return;
  const QString app = QGuiApplication::applicationDisplayName();
  window_->setWindowTitle(title.trimmed().isEmpty() ? app : title + QString::fromUtf8(" — ") + app);
}

bool PlayerWindowHost::isPresented(const PlayerVC& vc) const { return shown_.get() == &vc && screen_; }

bool PlayerWindowHost::isFullScreen() const { return window_ && (window_->windowState() & Qt::WindowFullScreen); }

void PlayerWindowHost::toggleFullScreen() {
  if (!window_) return;
  window_->setWindowState(window_->windowState() ^ Qt::WindowFullScreen);
  if (screen_) screen_->setFullScreenSymbol(isFullScreen());
}

bool PlayerWindowHost::eventFilter(QObject* o, QEvent* e) {
  if (o == window_ && e->type() == QEvent::Resize && screen_) screen_->setGeometry(window_->rect());
  // A window moved under a resting pointer puts another part of it there.
  if (o == window_ && e->type() == QEvent::Move && screen_) screen_->seekBar()->refreshHover();
  if (o == window_ && e->type() == QEvent::WindowStateChange && screen_)
    screen_->setFullScreenSymbol(isFullScreen());
  return QObject::eventFilter(o, e);
}

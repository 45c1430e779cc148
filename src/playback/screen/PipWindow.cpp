// The picture-in-picture frame and its two buttons; the video surface taken over and handed back.
#include "playback/screen/PipWindow.h"
#include "playback/screen/WindowFit.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QResizeEvent>
#include <QScreen>
#include <QToolButton>

#include "playback/screen/PlayerScreen.h"
#include "playback/player/PlayerVC.h"
#include "playback/screen/PlayerView.h"
#include "platform/Shared.h"

// The floating window. While it shows the player it is the player's screen,
// so that its play button follows the playback status.
class PipWindow::Frame final : public QWidget, public player::Screen {
 public:
  Frame(PipWindow& owner, const std::string& title) : QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint), owner_(owner) {
    setWindowTitle(QString::fromStdString(title));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet("background: black;");
    setMinimumSize(200, 112);
    auto make = [this](const char* symbol, const std::string& tip) {
      auto* b = new QToolButton(this);
      b->setFocusPolicy(Qt::NoFocus);
      b->setAutoRaise(true);
      b->setStyleSheet("QToolButton { border: none; background: rgba(0,0,0,110); border-radius: 6px; }");
      b->setIcon(playerSymbolIcon(symbol, 18));
      b->setIconSize(QSize(26, 26));
      b->setProperty("symbol", symbol);
      b->setToolTip(QString::fromStdString(tip));
      b->setFixedSize(36, 36);
      return b;
    };
    play_ = make("pause.fill", L("播放 / 暂停", "Play / Pause"));
    restore_ = make("pip.exit", L("回到播放器", "Back to the player"));
    connect(play_, &QToolButton::clicked, this, [this] { owner_.clickPlay(); });
    connect(restore_, &QToolButton::clicked, this, [this] { owner_.clickRestore(); });
  }

  void setView(PlayerView* v) {
    view_ = v;
    if (!v) return;
    v->setParent(this);
    v->lower();
    v->show();
    layoutParts();
  }
  PlayerView* takeView() {
    PlayerView* v = view_;
    view_ = nullptr;
    return v;
  }
  QToolButton* playButton() const { return play_; }

  // ---- player::Screen: the parts this window shows
  void setPlaySymbol(const std::string& symbol) override {
    play_->setIcon(playerSymbolIcon(symbol, 18));
    play_->setProperty("symbol", QString::fromStdString(symbol));
  }
  void attachVideo(bool attached) override {
    if (view_) view_->setAttached(attached);
  }
  bool applicationActive() const override {
    return QGuiApplication::applicationState() == Qt::ApplicationActive;
  }

 protected:
  void resizeEvent(QResizeEvent*) override { layoutParts(); }
  void closeEvent(QCloseEvent* e) override {
    e->ignore();
    owner_.closed();
  }

 private:
  void layoutParts() {
    if (view_) view_->setGeometry(rect());
    play_->move(10, height() - 10 - play_->height());
    restore_->move(width() - 10 - restore_->width(), 10);
    play_->raise();
    restore_->raise();
  }
  PipWindow& owner_;
  PlayerView* view_ = nullptr;
  QToolButton* play_ = nullptr;
  QToolButton* restore_ = nullptr;
};

PipWindow::PipWindow(PlayerWindowHost& host) : host_(host) {}

PipWindow::~PipWindow() { stop(); }

bool PipWindow::supported() const {
  // The video surface moves between windows only when every GL surface shares.
  const QString platform = QGuiApplication::platformName();
  return QCoreApplication::testAttribute(Qt::AA_ShareOpenGLContexts) && platform != "offscreen" &&
         platform != "minimal";
}

bool PipWindow::active() const { return vc_ != nullptr; }
QWidget* PipWindow::window() const { return frame_.data(); }

void PipWindow::start(const std::shared_ptr<PlayerVC>& vc) {
  if (!vc || vc_) return;
  vc->pipWillStart();
  PlayerScreen* screen = host_.screen();
  const bool shown = screen && host_.isPresented(*vc) && screen->videoView() && screen->videoView()->ready();
  if (!supported() || !shown || !vc->player().currentItem()) {
    vc->pipFailed();
    return;
  }
  vc_ = vc;
  auto* frame = new Frame(*this, vc->item().title);
  frame_ = frame;
  frame->setView(screen->releaseVideoView());
  // Bottom right of the screen the player is on, its frame (decorated as the
  // player's window is) fully inside the available area.
  windowfit::place(frame, QSize(480, 270), windowfit::availableArea(screen), screen->window(),
                   Qt::AlignRight | Qt::AlignBottom, 24);
  frame->show();
  vc->pipDidStart();
  // Off the full screen now: this window shows the status.
  if (!vc->isPresented()) {
    vc->attachScreen(frame);
    vc->refreshScreen();
  }
}

PlayerView* PipWindow::takeView(const PlayerVC& vc) {
  if (!frame_ || vc_.get() != &vc) return nullptr;
  return frame_->takeView();
}

void PipWindow::clickPlay() {
  if (vc_) vc_->extras().togglePlay();
}

void PipWindow::clickRestore() { restore(); }

void PipWindow::restore() {
  if (!vc_) return;
  auto vc = vc_;
  vc->pipRestore([](bool) {});
  // The application's window comes forward, out of the minimised state too.
  if (PlayerScreen* screen = host_.screen()) {
    QWidget* w = screen->window();
    w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
    w->raise();
    w->activateWindow();
  }
  stop();
}

void PipWindow::closed() { stop(); }

void PipWindow::stop() {
  if (!vc_ || stopping_) return;
  stopping_ = true;
  auto vc = vc_;
  if (frame_) {
    if (PlayerView* view = frame_->takeView()) {
      // Still on screen (it never left): the surface goes back to it.
      // Otherwise it goes now, before the player it draws.
      if (PlayerScreen* screen = host_.screen(); screen && host_.isPresented(*vc))
        screen->adoptVideoView(view);
      else
        delete view;
    }
    if (vc->screen() == static_cast<player::Screen*>(frame_.data())) vc->attachScreen(nullptr);
    frame_->hide();
    frame_->deleteLater();
    frame_.clear();
  }
  vc_.reset();
  vc->pipDidStop();
  stopping_ = false;
}

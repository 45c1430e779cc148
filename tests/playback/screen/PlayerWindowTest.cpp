// The player's scrub preview and picture in picture in real windows (run under
// Xvfb), on a generated HLS title from the loopback server through libmpv.
// Saves screenshots in the working folder and checks them by pixels.
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QMenu>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QMouseEvent>
#include <QTest>
#include <QToolButton>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include "BridgeFakes.h"
#include "MediaFixtures.h"
#include "PlayerFixture.h"
#include "ServedTitle.h"
#include "WindowTestSupport.h"
#include "app/desktop/AppPresence.h"
#include "app/desktop/QtMainExecutor.h"
#include "playback/screen/PipWindow.h"
#include "playback/engine/LinkedEngines.h"
#include "playback/screen/PlayerScreen.h"
#include "playback/screen/PlayerView.h"
#include "playback/screen/ScrubBar.h"
#include "playback/screen/ScrubPreviewBox.h"

namespace {

using testsupport::share;
using testsupport::spin;

QApplication& application() { return testsupport::windowTestApplication("player_window_test"); }
bool colourful(QColor c) { return c.saturation() > 80 && c.value() > 60; }

// One played title in a full-screen player over a main window.
class WindowTest : public ::testing::Test {
 protected:
  testsupport::TestEnv env;
  std::unique_ptr<QtMainExecutor> exec;
  std::unique_ptr<testsupport::ServedTitle> served;
  std::unique_ptr<QMainWindow> window;
  player::PlayerFactory players;
  media::LinkedEngines engines;  // the libmpv engine, linked in
  std::unique_ptr<PlayerWindowHost> host;
  player::Title title;

  void SetUp() override {
    application();
    exec = std::make_unique<QtMainExecutor>();
    plat::MainExecutor::setMain(exec.get());
    env.defaults().set("qv.prefs", nlohmann::json{{"lang", "en"}});
    served = std::make_unique<testsupport::ServedTitle>("Fixture 第1集");
    ASSERT_TRUE(served->ok());
    served->wire(players);
    title = served->title;
    window = std::make_unique<QMainWindow>();
    window->resize(1280, 720);
    window->show();
    host = std::make_unique<PlayerWindowHost>(window.get(), players, engines, /*silent=*/true);
    host->install();
  }
  void TearDown() override {
    if (auto c = players.current()) c->teardown();
    host.reset();
    testsupport::drainEvents();
    window.reset();
    plat::MainExecutor::setMain(&env.exec());
  }

  std::shared_ptr<PlayerVC> play() {
    players.present(title);
    auto vc = players.current();
    EXPECT_TRUE(vc);
    if (!vc) return vc;
    EXPECT_TRUE(spin([&] { return host->screen()->videoView()->framesDrawn() > 0; }, 20000));
    EXPECT_TRUE(spin([&] { return vc->player().currentTime() > 1.0; }, 20000));
    return vc;
  }

  void hover(QWidget* w, QPointF p) {
    QMouseEvent e(QEvent::MouseMove, p, w->mapToGlobal(p), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
  }
};

TEST_F(WindowTest, HoveringTheSeekBarShowsThePreviewOverIt) {
  auto vc = play();
  ASSERT_TRUE(vc);
  PlayerScreen* screen = host->screen();
  vc->showControls(false);
  ASSERT_TRUE(spin([&] { return screen->controlsOpacity() >= 1.0; }, 10000)) << "the controls did not fade in";
  ScrubBar* bar = screen->seekBar();
  ScrubPreviewBox* box = screen->previewBox();
  EXPECT_FALSE(box->isVisible());
  EXPECT_FALSE(vc->preview().engine());  // none until a preview is wanted

  // The pointer over the bar at three quarters of the title (12 s).
  double x = bar->x(0.75);
  hover(bar, QPointF(x, bar->height() / 2.0));
  ASSERT_TRUE(box->isVisible());
  EXPECT_TRUE(vc->preview().engine());
  EXPECT_EQ(box->time(), QString("0:12"));
  // Its bottom 8 points above the bar, centred on the pointer.
  QPoint barTop = bar->mapTo(screen, QPoint(0, 0));
  EXPECT_EQ(box->geometry().bottom() + 1, barTop.y() - 8);
  EXPECT_NEAR(box->geometry().center().x(), barTop.x() + x, 1.5);
  ASSERT_TRUE(spin([&] { return box->surface() && box->surface()->framesDrawn() > 2; }, 20000))
      << "the preview drew nothing";
  // The main player kept playing; the preview did not move it.
  EXPECT_EQ(vc->player().timeControlStatus(), media::TimeControl::playing);
  ASSERT_TRUE(spin([&] {
                double t = vc->preview().engine()->currentTime();
                return std::isfinite(t) && std::fabs(t - 12) < 2.5 && !vc->preview().seeking();
              },
                   20000));

  QRect inner = box->geometry().adjusted(6, 6, -6, -30);
  QImage shot = testsupport::grabUntil(
      window.get(), [&](const QImage& img) { return share(img, inner, colourful) > 0.3; }, 10000);
  shot.save("player-preview.png");
  EXPECT_GT(share(shot, inner, colourful), 0.3) << "no picture in the preview box";

  // Leaving the bar hides it; the engine stays for the next hover.
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(bar, &leave);
  EXPECT_FALSE(box->isVisible());
  EXPECT_TRUE(vc->preview().engine());
}

}  // namespace

namespace {

void send(QWidget* w, QEvent::Type type, QPointF p, Qt::MouseButton b, Qt::MouseButtons held) {
  QMouseEvent e(type, p, w->mapToGlobal(p), b, held, Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

TEST_F(WindowTest, GesturesAndTheDesktopLayoutOnTheRealScreen) {
  auto vc = play();
  ASSERT_TRUE(vc);
  PlayerScreen* screen = host->screen();
  vc->showControls(false);
  const QPointF middle(screen->width() / 2.0, screen->height() / 2.0);
  // A drag sideways across the picture seeks once, at the end.
  double before = vc->player().currentTime();
  send(screen, QEvent::MouseButtonPress, middle, Qt::LeftButton, Qt::LeftButton);
  send(screen, QEvent::MouseMove, middle + QPointF(30, 0), Qt::NoButton, Qt::LeftButton);
  send(screen, QEvent::MouseMove, middle + QPointF(256, 0), Qt::NoButton, Qt::LeftButton);
  EXPECT_EQ(vc->panMode(), PlayerVC::PanMode::seek);
  EXPECT_TRUE(screen->previewBox()->isVisible());
  send(screen, QEvent::MouseButtonRelease, middle + QPointF(256, 0), Qt::LeftButton, Qt::NoButton);
  EXPECT_FALSE(screen->previewBox()->isVisible());
  // 256 of 1280 points of a 60-second range: 12 s further on.
  EXPECT_NEAR(vc->player().currentTime(), std::min(before + 12, 15.0), 1.0);

  // The desktop layout has no screen lock and no fit/fill: neither button
  // shows, and nothing unseen holds the keys (even the lock's own action).
  EXPECT_FALSE(screen->lockButton()->isVisible());
  EXPECT_FALSE(screen->fillButton()->isVisible());
  vc->toggleLock();
  const auto status = vc->player().timeControlStatus();
  QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
  QApplication::sendEvent(screen, &space);
  EXPECT_TRUE(spin([&] { return vc->player().timeControlStatus() != status; }, 10000)) << "a key was swallowed";
  vc->toggleLock();

  // The sound output menu lists the sound server's outputs when it has any.
  QToolButton* route = screen->routeButton();
  EXPECT_EQ(route->isVisible(), vc->hasAudioRoutes());
  if (route->isVisible()) {
    emit route->menu()->aboutToShow();
    auto actions = route->menu()->actions();
    ASSERT_GE(actions.size(), 2);
    QAction* first = nullptr;
    for (auto* a : actions)
      if (!a->isSeparator() && !first) first = a;
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text(), QString("System default"));
    EXPECT_TRUE(first->isChecked());
  }
}

}  // namespace

namespace {

TEST_F(WindowTest, PictureInPictureKeepsPlayingAndRestoresAtTheSameTime) {
  auto vc = play();
  ASSERT_TRUE(vc);
  PlayerScreen* screen = host->screen();
  QToolButton* pipBtn = nullptr;
  for (auto* b : screen->findChildren<QToolButton*>())
    if (b->toolTip() == "Picture in Picture") pipBtn = b;
  ASSERT_TRUE(pipBtn);
  ASSERT_TRUE(pipBtn->isVisible());  // it works here, so it shows
  PlayerView* surface = screen->videoView();
  const int framesBefore = surface->framesDrawn();
  // The application in front: starting leaves the full player.
  window->activateWindow();
  ASSERT_TRUE(spin([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }, 20000));

  pipBtn->click();
  PipWindow* pip = host->pip();
  ASSERT_TRUE(pip->active());
  EXPECT_TRUE(vc->pipActive());
  QWidget* floating = pip->window();
  ASSERT_TRUE(floating);
  EXPECT_TRUE(floating->isVisible());
  EXPECT_TRUE(floating->isWindow());
  EXPECT_TRUE(floating->windowFlags() & Qt::WindowStaysOnTopHint);
  // Fully inside the screen's available area, its frame included.
  EXPECT_TRUE(floating->screen()->availableGeometry().contains(floating->frameGeometry()));
  EXPECT_EQ(surface->window(), floating);  // the same surface, in the new window
  EXPECT_EQ(players.current(), vc);
  EXPECT_FALSE(vc->isPresented());
  EXPECT_FALSE(host->screen());

  // Playback goes on there: time advances and frames keep coming.
  double t0 = vc->player().currentTime();
  ASSERT_TRUE(spin([&] { return vc->player().currentTime() > t0 + 1.0; }, 10000)) << "time stood still";
  EXPECT_EQ(vc->player().timeControlStatus(), media::TimeControl::playing);
  EXPECT_TRUE(spin([&] { return surface->framesDrawn() > framesBefore + 3; }, 10000))
      << "no new frames: " << surface->framesDrawn() << " after " << framesBefore;
  auto pictured = [](const QImage& img) { return share(img, img.rect().adjusted(20, 20, -20, -60), colourful); };
  QImage shot = testsupport::grabUntil(floating, [&](const QImage& img) { return pictured(img) > 0.3; }, 10000);
  shot.save("player-pip.png");
  EXPECT_GT(pictured(shot), 0.3) << "no picture in the window";

  // Its play button pauses and plays.
  pip->clickPlay();
  EXPECT_EQ(vc->player().timeControlStatus(), media::TimeControl::paused);
  pip->clickPlay();
  EXPECT_NE(vc->player().timeControlStatus(), media::TimeControl::paused);

  // Back to the full player, at the time it had reached.
  double before = vc->player().currentTime();
  pip->clickRestore();
  EXPECT_FALSE(pip->active());
  EXPECT_FALSE(vc->pipActive());
  ASSERT_TRUE(host->isPresented(*vc));
  ASSERT_TRUE(host->screen());
  EXPECT_EQ(host->screen()->videoView(), surface);
  EXPECT_EQ(surface->window(), window.get());
  double after = vc->player().currentTime();
  EXPECT_GE(after, before - 0.1);
  EXPECT_LT(after, before + 1.0);
  EXPECT_EQ(host->screen()->titleLabel()->text(), QString("Fixture 第1集"));
  const int framesBack = surface->framesDrawn();
  ASSERT_TRUE(spin([&] { return surface->framesDrawn() > framesBack + 3; }, 10000)) << "no frames after restoring";

  // Into the floating window again, then closing it ends the player.
  vc->togglePip();
  ASSERT_TRUE(pip->active());
  QCloseEvent close;
  QApplication::sendEvent(pip->window(), &close);
  EXPECT_FALSE(pip->active());
  EXPECT_FALSE(players.current());
  EXPECT_FALSE(vc->player().currentItem());
}

}  // namespace

namespace {

// A window of another X client (its own connection to the display) that takes
// the input focus, as another application's window or a notification would.
class OtherClientWindow {
 public:
  OtherClientWindow() {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_)) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    w_ = xcb_generate_id(c_);
    const uint32_t values[] = {screen->white_pixel};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w_, screen->root, 40, 40, 300, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
    xcb_map_window(c_, w_);
    xcb_flush(c_);
  }
  ~OtherClientWindow() {
    if (w_) xcb_destroy_window(c_, w_);
    xcb_disconnect(c_);
  }
  void takeFocus() {
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, w_, XCB_CURRENT_TIME);
    xcb_flush(c_);
  }
  bool ok() const { return w_ != 0; }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_window_t w_ = 0;
};

TEST_F(WindowTest, ThePictureKeepsDrawingWhenAnotherWindowTakesTheFocus) {
  // The shell's wiring: the main window's presence drives the app notifications.
  fakes::NoServices services;
  AppDelegate delegate(services);
  AppPresence presence(window.get(), [&delegate](AppState s) { delegate.setApplicationState(s); });
  auto vc = play();
  ASSERT_TRUE(vc);
  window->activateWindow();
  ASSERT_TRUE(spin([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }, 20000));

  OtherClientWindow other;
  ASSERT_TRUE(other.ok());
  other.takeFocus();
  ASSERT_TRUE(spin([] { return QGuiApplication::applicationState() != Qt::ApplicationActive; }, 20000))
      << "the other window did not take the focus";
  EXPECT_EQ(presence.state(), AppState::inactive);

  PlayerView* surface = host->screen()->videoView();
  const int frames = surface->framesDrawn();
  spin([&] { return surface->framesDrawn() > frames + 2; }, 10000);
  const QRect video = surface->geometry().adjusted(40, 40, -40, -40);
  QImage a = host->screen()->grab(video).toImage().convertToFormat(QImage::Format_RGB32);
  spin([&] { return surface->framesDrawn() > frames + 20; }, 20000);
  QImage b = host->screen()->grab(video).toImage().convertToFormat(QImage::Format_RGB32);
  a.save("player-unfocused-a.png");
  b.save("player-unfocused-b.png");
  EXPECT_GT(surface->framesDrawn(), frames + 20) << "the picture stopped drawing";
  EXPECT_GT(share(b, b.rect(), colourful), 0.3) << "the picture went black";
  int changed = 0;
  for (int y = 0; y < a.height(); y += 4)
    for (int x = 0; x < a.width(); x += 4) changed += a.pixel(x, y) != b.pixel(x, y) ? 1 : 0;
  EXPECT_GT(changed, 50) << "the picture did not change";
  EXPECT_EQ(vc->player().timeControlStatus(), media::TimeControl::playing);
}

}  // namespace

namespace {

// Real keys on the real screen: a title resumed at once (its start perhaps not
// yet cached, its first packet after its stream's start), then Shift+Left
// back to the start, twice. Each time it plays on from the start; nothing
// ends the title.
TEST_F(WindowTest, ShiftLeftAfterAResumeGoesToTheStartAndPlaysOn) {
  // The 48 s title whose first packet comes after its stream's start.
  title.id = served->store.late;
  title.duration = 48;
  served->library.list = {title};
  env.defaults().set("pos-" + title.id, 15);
  players.present(title);
  auto vc = players.current();
  ASSERT_TRUE(vc);
  ASSERT_TRUE(spin([&] { return vc->player().currentTime() > 12.3; }, 30000)) << "not resumed";
  PlayerScreen* screen = host->screen();
  ASSERT_TRUE(screen);
  for (int press = 0; press < 2; ++press) {
    SCOPED_TRACE(press);
    ASSERT_TRUE(spin([&] { return vc->player().currentTime() > 3; }, 30000));
    QTest::keyClick(screen, Qt::Key_Left, Qt::ShiftModifier);
    EXPECT_EQ(vc->hudText(), "Back 60s");
    EXPECT_LT(vc->player().currentTime(), 0.5);  // on its way to the start
    ASSERT_TRUE(spin([&] { return vc->player().currentTime() > 1.0; }, 30000)) << "did not play on";
    EXPECT_LT(vc->player().currentTime(), 10);
    EXPECT_EQ(vc->player().timeControlStatus(), media::TimeControl::playing);
    EXPECT_FALSE(env.defaults().boolValue("watched-" + title.id));
    EXPECT_FALSE(vc->nextPending());
    EXPECT_NE(vc->hudText(), "Finished");
  }
  EXPECT_FALSE(vc->errorText());
}

}  // namespace

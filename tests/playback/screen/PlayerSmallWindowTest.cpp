// The player in the smallest window its host allows, under a real window
// manager (openbox on Xvfb) with real clicks (xdotool): every control of the
// desktop layout shows whole inside the window, none over another, or waits in
// the bottom bar's "More" menu; and each one works. On a generated HLS title
// from the loopback server through libmpv.
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QScreen>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "DesktopSession.h"
#include "ServedTitle.h"
#include "WindowTestSupport.h"
#include "app/desktop/QtMainExecutor.h"
#include "playback/screen/PipWindow.h"
#include "playback/screen/PlayerScreen.h"
#include "playback/screen/PlayerView.h"
#include "playback/screen/ScrubBar.h"
#include "playback/screen/WindowFit.h"

namespace {

using testsupport::waitUntil;

QApplication& application() { return testsupport::windowTestApplication("player_small_window_test"); }

void turn() {
  QApplication::processEvents(QEventLoop::AllEvents, 20);
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The bar's text buttons and what the "More" menu names them.
const char* const kTextButtons[] = {"Playback speed ([ ])", "Skip intro / outro automatically", "Subtitles (C)",
                                    "Picture brightness (⇧↑ ⇧↓)"};

class SmallWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    application();
    wm_ = new testsupport::WindowManager(turn);
  }
  static void TearDownTestSuite() {
    delete wm_;
    wm_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(wm_ && wm_->running()) << "openbox did not start";
    exec = std::make_unique<QtMainExecutor>();
    plat::MainExecutor::setMain(exec.get());
    env.defaults().set("qv.prefs", nlohmann::json{{"lang", "en"}});
    served = std::make_unique<testsupport::ServedTitle>("Fixture");
    ASSERT_TRUE(served->ok());
    served->wire(players);
    title = served->title;
    window = std::make_unique<QMainWindow>();
    window->setWindowTitle("Trovane");
    window->setCentralWidget(new QLabel("library"));
    window->resize(900, 600);
    window->show();
    host = std::make_unique<PlayerWindowHost>(window.get(), players, /*silent=*/true);
    host->install();
    ASSERT_TRUE(activate());
  }
  void TearDown() override {
    if (host && host->pip() && host->pip()->window()) host->pip()->window()->close();
    if (auto c = players.current()) c->teardown();
    host.reset();
    window.reset();
    waitUntil([] { return false; }, turn, 100);
    plat::MainExecutor::setMain(&env.exec());
  }

  QString wid() const { return QString::number(static_cast<unsigned long>(window->winId())); }
  bool activate() {
    return testsupport::xdo({"windowactivate", "--sync", wid()}, turn) &&
           waitUntil([&] { return window->isActiveWindow(); }, turn);
  }
  bool moveTo(QWidget* w, QPoint at) {
    const QPoint g = w->mapToGlobal(at);
    return testsupport::xdo({"mousemove", "--sync", QString::number(g.x()), QString::number(g.y())}, turn);
  }
  // A click as the user makes it; into a menu without activating the window
  // again (that would close the menu).
  bool click(QWidget* w, QPoint at) { return moveTo(w, at) && testsupport::xdo({"click", "1"}, turn); }
  bool click(QWidget* w) { return activate() && click(w, w->rect().center()); }
  bool clickEntry(QMenu* menu, QAction* a) { return click(menu, menu->actionGeometry(a).center()); }

  // Opens the button's menu with a click and runs `body` while it shows: a
  // button's menu runs an event loop of its own until it closes, so the body
  // runs from inside it. Closes the menu after the body. False when the menu
  // did not open.
  bool withMenuOf(QToolButton* opener, const std::function<void(QMenu*)>& body) {
    QMenu* menu = opener->menu();
    bool ran = false;
    QObject::connect(
        menu, &QMenu::aboutToShow, menu,
        [&, menu] {
          QTimer::singleShot(0, menu, [&, menu] {
            if (waitUntil([&] { return menu->isVisible(); }, turn)) body(menu);
            ran = true;
            if (menu->isVisible()) menu->close();
          });
        },
        Qt::SingleShotConnection);
    return click(opener) && waitUntil([&] { return ran && !menu->isVisible(); }, turn);
  }

  QToolButton* button(const QString& tip) const {
    for (auto* b : host->screen()->findChildren<QToolButton*>())
      if (b->toolTip() == tip) return b;
    return nullptr;
  }
  QAction* entry(QMenu* menu, const QString& text) const {
    for (QAction* a : menu->actions())
      if (a->text() == text) return a;
    return nullptr;
  }

  static inline testsupport::WindowManager* wm_ = nullptr;
  testsupport::TestEnv env;
  std::unique_ptr<QtMainExecutor> exec;
  std::unique_ptr<testsupport::ServedTitle> served;
  std::unique_ptr<QMainWindow> window;
  player::PlayerFactory players;
  std::unique_ptr<PlayerWindowHost> host;
  player::Title title;
};

// The window manager keeps the window at the player's smallest size, where
// every control is whole (or in the "More" menu) and works.
TEST_F(SmallWindowTest, AtTheSmallestWindowEveryControlShowsOrWaitsInMoreAndWorks) {
  const QSize least = window->minimumSize();
  const QRect area = windowfit::availableArea(window.get());
  EXPECT_EQ(least, PlayerScreen::minimumWindowSize(area.size().shrunkBy(windowfit::expectedDecoration(window.get()))));
  // Small, yet on any screen a window that fits.
  EXPECT_LE(least.width(), 480);
  EXPECT_LE(least.height(), 270);
  // Asked for less than that, the window manager gives the least size.
  ASSERT_TRUE(testsupport::xdo({"windowsize", "--sync", wid(), "300", "200"}, turn));
  ASSERT_TRUE(waitUntil([&] { return window->size() == least; }, turn))
      << window->width() << "x" << window->height();

  players.present(title);
  auto vc = players.current();
  ASSERT_TRUE(vc);
  PlayerScreen* screen = host->screen();
  ASSERT_TRUE(screen);
  ASSERT_TRUE(waitUntil([&] { return screen->videoView()->framesDrawn() > 0 && vc->player().currentTime() > 1; }, turn));
  ASSERT_TRUE(waitUntil([&] { return screen->size() == least; }, turn));
  vc->showControls(false);

  // Whole, inside the window and apart: every shown control of both bars.
  for (QWidget* bar : {screen->topBar(), screen->bottomBar()}) {
    std::vector<QWidget*> parts;
    for (QWidget* w : bar->findChildren<QWidget*>())
      if (w->isVisibleTo(screen) && (qobject_cast<QAbstractButton*>(w) || qobject_cast<QLabel*>(w) ||
                                     qobject_cast<ScrubBar*>(w)))
        parts.push_back(w);
    auto rectOf = [screen](QWidget* w) { return QRect(w->mapTo(screen, QPoint(0, 0)), w->size()); };
    for (size_t i = 0; i < parts.size(); ++i) {
      const std::string name = parts[i]->toolTip().toStdString();
      EXPECT_TRUE(screen->rect().contains(rectOf(parts[i]))) << name;
      EXPECT_GE(parts[i]->width(), std::min(parts[i]->sizeHint().width(), parts[i]->minimumWidth())) << name;
      for (size_t j = i + 1; j < parts.size(); ++j)
        EXPECT_FALSE(rectOf(parts[i]).intersects(rectOf(parts[j]))) << name << " / " << parts[j]->toolTip().toStdString();
    }
  }
  const QString shown[] = {"Back (Esc)",      "Keyboard shortcuts",  "Picture in Picture",
                           "Play / Pause (Space)", "Back 10s (←)", "Forward 10s (→)",
                           "Mute (M)",        "Full screen (F / double-click)"};
  for (const QString& tip : shown) {
    QToolButton* b = button(tip);
    EXPECT_TRUE(b && b->isVisibleTo(screen)) << tip.toStdString();
  }
  EXPECT_TRUE(screen->volumeBar()->isVisibleTo(screen));
  EXPECT_TRUE(screen->seekBar()->isVisibleTo(screen));
  // Each text button shows in the bar or waits in "More", never both, never neither.
  QToolButton* more = screen->moreButton();
  QMenu* moreMenu = more->menu();
  int waiting = 0;
  for (const char* tip : kTextButtons) {
    QToolButton* b = button(QString::fromUtf8(tip));
    ASSERT_TRUE(b) << tip;
    const bool inMore = entry(moreMenu, QString::fromUtf8(tip)) != nullptr;
    EXPECT_NE(b->isVisibleTo(screen), inMore) << tip;
    waiting += inMore ? 1 : 0;
  }
  EXPECT_GT(waiting, 0) << "at the least size the text buttons wait in More";
  EXPECT_EQ(more->isVisibleTo(screen), waiting > 0);
  window->grab().save("player-least.png");

  // Each control works, clicked.
  auto time = [&] { return vc->player().currentTime(); };
  ASSERT_TRUE(click(screen->playButton()));
  EXPECT_TRUE(waitUntil([&] { return vc->player().timeControlStatus() == media::TimeControl::paused; }, turn));
  const double at = time();
  ASSERT_TRUE(click(button("Forward 10s (→)")));
  EXPECT_TRUE(waitUntil([&] { return time() > at + 8; }, turn)) << time();
  ASSERT_TRUE(click(button("Back 10s (←)")));
  EXPECT_TRUE(waitUntil([&] { return std::fabs(time() - at) < 2; }, turn)) << time();
  ScrubBar* seek = screen->seekBar();
  ASSERT_TRUE(activate() && click(seek, QPoint(static_cast<int>(seek->x(0.75)), seek->height() / 2)));
  EXPECT_TRUE(waitUntil([&] { return std::fabs(time() - 12) < 1.5; }, turn)) << time();
  ASSERT_TRUE(click(button("Mute (M)")));
  EXPECT_TRUE(waitUntil([&] { return vc->player().muted(); }, turn));
  ASSERT_TRUE(click(button("Mute (M)")));
  EXPECT_TRUE(waitUntil([&] { return !vc->player().muted(); }, turn));
  ScrubBar* volume = screen->volumeBar();
  ASSERT_TRUE(activate() && click(volume, QPoint(static_cast<int>(volume->x(0.5)), volume->height() / 2)));
  EXPECT_TRUE(waitUntil([&] { return std::fabs(vc->player().volume() - 0.5) < 0.1; }, turn)) << vc->player().volume();
  ASSERT_TRUE(click(screen->playButton()));
  EXPECT_TRUE(waitUntil([&] { return vc->player().timeControlStatus() != media::TimeControl::paused; }, turn));

  // "More" opens inside the window; each entry opens the button's own menu,
  // and what is chosen there is done.
  auto entries = [&](QMenu* more) {
    EXPECT_TRUE(window->geometry().contains(more->geometry()));
    for (QAction* a : more->actions()) {
      SCOPED_TRACE(a->text().toStdString());
      ASSERT_TRUE(a->menu());
      ASSERT_TRUE(moveTo(more, more->actionGeometry(a).center()));
      EXPECT_TRUE(waitUntil([&] { return a->menu()->isVisible(); }, turn));
      EXPECT_FALSE(a->menu()->actions().isEmpty()) << "opened empty";
    }
  };
  ASSERT_TRUE(withMenuOf(more, entries));
  auto choose = [&](const char* name, const QString& text) {
    return [&, name, text](QMenu* more) {
      QAction* a = entry(more, QString::fromUtf8(name));
      ASSERT_TRUE(a);
      ASSERT_TRUE(moveTo(more, more->actionGeometry(a).center()));
      ASSERT_TRUE(waitUntil([&] { return a->menu()->isVisible(); }, turn));
      QAction* pick = nullptr;
      for (QAction* c : a->menu()->actions())
        if (c->text().startsWith(text)) pick = c;
      ASSERT_TRUE(pick) << text.toStdString();
      ASSERT_TRUE(clickEntry(a->menu(), pick));
    };
  };
  if (entry(moreMenu, QString::fromUtf8(kTextButtons[0]))) {
    ASSERT_TRUE(withMenuOf(more, choose(kTextButtons[0], "1.5x")));
    EXPECT_TRUE(waitUntil([&] { return vc->rate() == 1.5f; }, turn)) << vc->rate();
  }
  if (entry(moreMenu, QString::fromUtf8(kTextButtons[3]))) {
    ASSERT_TRUE(withMenuOf(more, choose(kTextButtons[3], "50%")));
    EXPECT_TRUE(waitUntil([&] { return std::fabs(vc->videoBrightness() - 0.5) < 0.01; }, turn))
        << vc->videoBrightness();
  }

  // The shortcuts menu opens, and its rows work.
  QToolButton* help = button("Keyboard shortcuts");
  ASSERT_TRUE(withMenuOf(help, [&](QMenu* menu) {
    QAction* mute = nullptr;
    for (QAction* a : menu->actions())
      if (a->text().startsWith("M")) mute = a;
    ASSERT_TRUE(mute);
    ASSERT_TRUE(clickEntry(menu, mute));
  }));
  EXPECT_TRUE(waitUntil([&] { return vc->player().muted(); }, turn));
  // Full screen on and off, by its button (wherever the bar puts it).
  ASSERT_TRUE(click(button("Full screen (F / double-click)")));
  EXPECT_TRUE(waitUntil([&] { return window->isFullScreen() && screen->size() == window->screen()->size(); }, turn));
  ASSERT_TRUE(waitUntil([&] { return !button("Full screen (F / double-click)")->geometry().isEmpty(); }, turn));
  vc->showControls(false);
  ASSERT_TRUE(click(button("Full screen (F / double-click)")));
  EXPECT_TRUE(waitUntil([&] { return !window->isFullScreen() && window->size() == least; }, turn));
  vc->showControls(false);
  // Picture in picture, then back.
  ASSERT_TRUE(click(button("Picture in Picture")));
  ASSERT_TRUE(waitUntil([&] { return host->pip()->active() && !host->screen(); }, turn));
  host->pip()->window()->close();
  ASSERT_TRUE(waitUntil([&] { return !host->pip()->active() && !players.current(); }, turn));
  vc.reset();
  // The back arrow closes the player.
  players.present(title);
  vc = players.current();
  ASSERT_TRUE(vc && host->screen());
  vc->showControls(false);
  ASSERT_TRUE(click(button("Back (Esc)")));
  EXPECT_TRUE(waitUntil([&] { return !host->screen(); }, turn));
}

}  // namespace

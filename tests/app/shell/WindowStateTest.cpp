// The main window's state under a real window manager (openbox on Xvfb) with
// real keys, clicks and pointer motion (xdotool): the library's own keys, and
// every way of playing, toggling full screen and closing the player ends in
// the state the window had before, with a way out by keyboard; the keyboard
// goes back where it was; the window's smallest size holds every player
// control; the seek bar's preview goes with the pointer, whatever the window
// does under it. The window holds a web page with the focus, as the library's
// does, and the player plays a generated title from the loopback server
// through libmpv.
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <unistd.h>

#include "DesktopSession.h"
#include "ServedTitle.h"
#include "WindowTestSupport.h"
#include "app/desktop/QtMainExecutor.h"
#include "app/shell/WindowKeys.h"
#include "playback/screen/PipWindow.h"
#include "playback/engine/LinkedEngines.h"
#include "playback/screen/PlayerScreen.h"
#include "playback/screen/PlayerView.h"
#include "playback/player/PlayerText.h"
#include "playback/player/ViewGeometry.h"
#include "playback/screen/ScrubBar.h"
#include "playback/screen/ScrubPreviewBox.h"
#include "playback/screen/WindowFit.h"

namespace {

using testsupport::waitUntil;

QApplication& application() {
  static QApplication& app = []() -> QApplication& {
    if (geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 1);
    return testsupport::windowTestApplication("window_state_tests");
  }();
  return app;
}

void turn() {
  QApplication::processEvents(QEventLoop::AllEvents, 20);
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

enum class Toggle { fKey, f11Key, doubleClick, button };
enum class Close { backArrow, escape, pictureInPicture };

const char* name(Toggle t) {
  static const char* const names[] = {"f", "F11", "double click", "button"};
  return names[int(t)];
}
const char* name(Close c) {
  static const char* const names[] = {"back arrow", "Escape", "picture in picture"};
  return names[int(c)];
}

// The player's bar's text buttons, as the "More" menu names them.
const char* const kTextButtons[] = {"Playback speed ([ ])", "Skip intro / outro automatically", "Subtitles (C)",
                                    "Picture brightness (⇧↑ ⇧↓)"};

class WindowStateTest : public ::testing::Test {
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
    // The page notes every key it gets in its title.
    page = new QWebEngineView(window.get());
    bool loaded = false;
    QObject::connect(page, &QWebEngineView::loadFinished, [&loaded](bool) { loaded = true; });
    page->setHtml(
        "<input id=field autofocus><script>var n = 0; document.addEventListener('keydown', "
        "function (e) { document.title = 'key ' + e.key + ' ' + (++n); });</script>");
    window->setCentralWidget(page);
    new WindowKeys(window.get(), [this] { ++quits; });
    window->resize(900, 600);
    window->show();
    host = std::make_unique<PlayerWindowHost>(window.get(), players, engines, /*silent=*/true);
    host->install();
    ASSERT_TRUE(waitUntil([&] { return loaded; }, turn));
    ASSERT_TRUE(activate());
    page->setFocus();
  }
  void TearDown() override {
    if (host && host->pip() && host->pip()->window()) host->pip()->window()->close();
    if (auto c = players.current()) c->teardown();
    host.reset();
    window.reset();
    waitUntil([] { return false; }, turn, 100);
    plat::MainExecutor::setMain(&env.exec());
  }

  unsigned long wid() const { return static_cast<unsigned long>(window->winId()); }
  bool activate() {
    return testsupport::xdo({"windowactivate", "--sync", QString::number(wid())}, turn) &&
           waitUntil([&] { return window->isActiveWindow(); }, turn);
  }
  // A key as the user types it, into the main window.
  bool key(const QString& k) { return activate() && testsupport::xdo({"key", k}, turn); }
  bool click(QWidget* w, QPoint at, int times = 1) {
    const QPoint g = w->mapToGlobal(at);
    return activate() && testsupport::xdo({"mousemove", "--sync", QString::number(g.x()), QString::number(g.y()),
                                           "click", "--repeat", QString::number(times), "1"},
                                          turn);
  }
  // Both the window manager and Qt hold the window in (or out of) full
  // screen, and the window's size follows.
  bool fullScreenHolds(bool want) {
    return waitUntil(
        [&] {
          const bool qt = window->windowState() & Qt::WindowFullScreen;
          const bool filled = window->geometry() == window->screen()->geometry();
          return qt == want && filled == want && testsupport::wmFullScreen(wid(), turn) == want;
        },
        turn);
  }
  QToolButton* screenButton(const QString& tip) {
    if (!host->screen()) return nullptr;
    for (auto* b : host->screen()->findChildren<QToolButton*>())
      if (b->toolTip() == tip) return b;
    return nullptr;
  }
  bool clickCentre(QWidget* w) { return w && click(w, w->rect().center()); }
  // The pointer to a point of a widget; a click there without activating the
  // window first (that would close an open menu).
  bool moveTo(QWidget* w, QPoint at) {
    const QPoint g = w->mapToGlobal(at);
    return testsupport::xdo({"mousemove", "--sync", QString::number(g.x()), QString::number(g.y())}, turn);
  }
  // The pointer along a straight path in small steps, as fast as the X
  // server takes them (a quick hand on a mouse).
  bool sweep(QPoint from, QPoint to, int steps = 24) {
    QStringList args;
    for (int i = 0; i <= steps; ++i) {
      const QPoint p = from + (to - from) * i / steps;
      args << "mousemove" << QString::number(p.x()) << QString::number(p.y());
    }
    return testsupport::xdo(args, turn);
  }
  // The window at the least size the window manager gives it.
  bool smallest() {
    return testsupport::xdo({"windowsize", "--sync", QString::number(wid()), "300", "200"}, turn) &&
           waitUntil([&] { return window->size() == window->minimumSize(); }, turn);
  }
  bool resizeTo(QSize size) {
    return testsupport::xdo({"windowsize", "--sync", QString::number(wid()), QString::number(size.width()),
                             QString::number(size.height())},
                            turn) &&
           waitUntil([&] { return window->size() == size; }, turn);
  }
  // What the display shows there (the X server's own picture of the screen).
  QImage screenShot(QRect r) const {
    return window->screen()->grabWindow(0, r.x(), r.y(), r.width(), r.height()).toImage().convertToFormat(
        QImage::Format_RGB32);
  }
  // Plays the title; the picture moves.
  std::shared_ptr<PlayerVC> playTitle() {
    players.present(title);
    auto vc = players.current();
    if (!vc || !host->screen()) return nullptr;
    PlayerScreen* screen = host->screen();
    if (!waitUntil([&] { return screen->videoView()->framesDrawn() > 0 && vc->player().currentTime() > 1; }, turn))
      return nullptr;
    return vc;
  }
  // The pointer rests on the picture (the controls come up), then on the seek
  // bar at x (the screen's coordinates): the preview shows.
  bool hoverSeekBarAt(PlayerVC& vc, int x) {
    PlayerScreen* screen = host->screen();
    ScrubBar* bar = screen->seekBar();
    const QPoint onBar = bar->mapTo(screen, QPoint(0, bar->height() / 2));
    return moveTo(screen, screen->rect().center()) && waitUntil([&] { return vc.controlsVisible(); }, turn) &&
           moveTo(screen, QPoint(x, onBar.y())) && waitUntil([&] { return screen->previewBox()->isVisible(); }, turn);
  }
  bool clickEntry(QMenu* menu, QAction* a) {
    return moveTo(menu, menu->actionGeometry(a).center()) && testsupport::xdo({"click", "1"}, turn);
  }
  static QAction* entry(QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions())
      if (a->text() == text) return a;
    return nullptr;
  }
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
    return clickCentre(opener) && waitUntil([&] { return ran && !menu->isVisible(); }, turn);
  }
  bool toggle(Toggle how) {
    PlayerScreen* screen = host->screen();
    if (!screen || !waitUntil([&] { return screen->geometry() == window->rect(); }, turn)) return false;
    switch (how) {
      case Toggle::fKey: return key("f");
      case Toggle::f11Key: return key("F11");
      case Toggle::doubleClick: return click(screen, screen->rect().center(), 2);
      case Toggle::button: {
        QToolButton* b = screenButton("Full screen (F / double-click)");
        return b && click(b, b->rect().center());
      }
    }
    return false;
  }

  static inline testsupport::WindowManager* wm_ = nullptr;
  testsupport::TestEnv env;
  std::unique_ptr<QtMainExecutor> exec;
  std::unique_ptr<testsupport::ServedTitle> served;
  std::unique_ptr<QMainWindow> window;
  QWebEngineView* page = nullptr;  // owned by the window
  player::PlayerFactory players;
  media::LinkedEngines engines;  // the libmpv engine, linked in
  std::unique_ptr<PlayerWindowHost> host;
  player::Title title;
  int quits = 0;
};

// The library's window answers F11 (full screen on and off) and Escape (out of
// full screen) with the page holding the focus; those keys never reach the
// page, but Escape in a window that is not full screen is the page's. Ctrl+Q
// quits from the library and the player.
TEST_F(WindowStateTest, TheLibraryWindowAnswersF11EscapeAndCtrlQ) {
  ASSERT_TRUE(fullScreenHolds(false));
  struct Step {
    const char* key;
    bool full;            // the window after it
    const char* pageSaw;  // the page's last key after it, and how many it had
  };
  const Step steps[] = {{"F11", true, ""},
                        {"Escape", false, ""},
                        {"Escape", false, "key Escape 1"},
                        {"F11", true, "key Escape 1"},
                        {"F11", false, "key Escape 1"}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.key);
    ASSERT_TRUE(key(s.key));
    EXPECT_TRUE(fullScreenHolds(s.full));
    if (*s.pageSaw)
      EXPECT_TRUE(waitUntil([&] { return page->title() == s.pageSaw; }, turn)) << page->title().toStdString();
    else
      EXPECT_FALSE(page->title().startsWith("key")) << page->title().toStdString();
  }

  ASSERT_TRUE(key("ctrl+q"));
  EXPECT_TRUE(waitUntil([&] { return quits == 1; }, turn));
  players.present(title);
  ASSERT_TRUE(host->screen());
  ASSERT_TRUE(key("ctrl+q"));
  EXPECT_TRUE(waitUntil([&] { return quits == 2; }, turn));
}

// Windowed or full screen before play, none, one or two toggles while the
// player shows (each way of toggling in turn), and each way of closing: the
// window comes back as it was before play, with its title, and the keyboard
// leads out of full screen again.
TEST_F(WindowStateTest, ClosingThePlayerGivesBackTheWindowAsItWasBeforePlay) {
  const Toggle ways[] = {Toggle::fKey, Toggle::f11Key, Toggle::doubleClick, Toggle::button};
  int nextWay = 0;
  for (bool fullBefore : {false, true})
    for (int toggles = 0; toggles <= 2; ++toggles)
      for (Close close : {Close::backArrow, Close::escape, Close::pictureInPicture}) {
        SCOPED_TRACE(std::string(fullBefore ? "full screen" : "windowed") + " before, " + std::to_string(toggles) +
                     " toggles");
        if (fullBefore) {
          ASSERT_TRUE(key("F11"));
          ASSERT_TRUE(fullScreenHolds(true));
        }
        players.present(title);
        auto vc = players.current();
        ASSERT_TRUE(vc && host->screen());
        // Playing leaves the window's state alone and names the title.
        EXPECT_EQ(bool(window->windowState() & Qt::WindowFullScreen), fullBefore);
        EXPECT_EQ(window->windowTitle(), QString::fromUtf8("Fixture — ") + QGuiApplication::applicationDisplayName());
        ASSERT_TRUE(waitUntil([&] { return host->screen() && host->screen()->videoView()->framesDrawn() > 0; }, turn));

        bool full = fullBefore;
        for (int i = 0; i < toggles; ++i) {
          const Toggle how = ways[nextWay++ % 4];
          SCOPED_TRACE(name(how));
          ASSERT_TRUE(toggle(how));
          full = !full;
          ASSERT_TRUE(fullScreenHolds(full));
        }

        SCOPED_TRACE(name(close));
        switch (close) {
          case Close::backArrow: {
            QToolButton* back = screenButton("Back (Esc)");
            ASSERT_TRUE(back);
            ASSERT_TRUE(click(back, back->rect().center()));
            break;
          }
          case Close::escape:
            // In full screen the first Escape only leaves it.
            if (full) {
              ASSERT_TRUE(key("Escape"));
              ASSERT_TRUE(fullScreenHolds(false));
              ASSERT_TRUE(players.current());
            }
            ASSERT_TRUE(key("Escape"));
            break;
          case Close::pictureInPicture: {
            QToolButton* pip = screenButton("Picture in Picture");
            ASSERT_TRUE(pip);
            ASSERT_TRUE(click(pip, pip->rect().center()));
            ASSERT_TRUE(waitUntil([&] { return host->pip()->active() && !host->screen(); }, turn));
            break;
          }
        }
        ASSERT_TRUE(waitUntil([&] { return !host->screen(); }, turn));
        EXPECT_TRUE(fullScreenHolds(fullBefore));
        EXPECT_EQ(window->windowTitle(), QString("Trovane"));
        if (close == Close::pictureInPicture) {
          host->pip()->window()->close();
          ASSERT_TRUE(waitUntil([&] { return !host->pip()->active(); }, turn));
        }
        ASSERT_TRUE(waitUntil([&] { return !players.current(); }, turn));
        vc.reset();

        // The way out: Escape leaves full screen in the library.
        if (fullBefore) {
          ASSERT_TRUE(key("Escape"));
          ASSERT_TRUE(fullScreenHolds(false));
        }
      }
}

// Where the keyboard goes when the player closes: back to what had it before
// play (the title's Play button, a text box), or, when nothing in the window
// had it, to the page without moving to its first field. The library's first
// field is its language selector: the arrows that were the player's volume
// keys a moment earlier must change nothing there. Real clicks and keys.
TEST_F(WindowStateTest, ClosingThePlayerGivesTheKeyboardBackToWhatHadIt) {
  bool loaded = false;
  auto conn = QObject::connect(page, &QWebEngineView::loadFinished, [&loaded](bool) { loaded = true; });
  page->setHtml(
      "<select id=lang><option value=system>System<option value=zh>Chinese<option value=en>English</select>"
      "<p><input id=title value=Clip> <button id=play>Play</button></p>"
      "<script>var n = 0; document.addEventListener('keydown', function (e) { document.title = 'key ' + e.key + "
      "' ' + (++n); }); document.getElementById('play').onclick = function () { document.title = 'play'; };"
      "</script>");
  ASSERT_TRUE(waitUntil([&] { return loaded; }, turn));
  QObject::disconnect(conn);
  auto js = [&](const QString& code) {
    QVariant out;
    bool done = false;
    page->page()->runJavaScript(code, [&](const QVariant& v) {
      out = v;
      done = true;
    });
    waitUntil([&] { return done; }, turn);
    return out.toString().toStdString();
  };
  // The element's centre in the view's coordinates.
  auto centre = [&](const char* id) {
    const std::string at = js(QString("var r = document.getElementById('%1').getBoundingClientRect(); "
                                      "Math.round(r.left + r.width / 2) + ' ' + Math.round(r.top + r.height / 2)")
                                  .arg(id));
    const QStringList xy = QString::fromStdString(at).split(' ');
    return xy.size() == 2 ? QPoint(xy[0].toInt(), xy[1].toInt()) : QPoint();
  };
  auto focused = [&] { return js("document.activeElement ? document.activeElement.id || document.activeElement.tagName : ''"); };

  struct Case {
    const char* before;   // what the user did before play
    const char* focusAfter;  // the page's focused element after the player closed
  };
  const Case cases[] = {{"clicked Play", "play"}, {"clicked into the text box", "title"}, {"nothing", "BODY"}};
  int keysSeen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    const std::string before = c.before;
    if (before == "clicked Play") {
      ASSERT_TRUE(click(page, centre("play")));
      ASSERT_TRUE(waitUntil([&] { return page->title() == "play"; }, turn));
    } else if (before == "clicked into the text box") {
      ASSERT_TRUE(click(page, centre("title")));
      ASSERT_TRUE(waitUntil([&] { return focused() == "title"; }, turn));
    } else {
      js("document.activeElement && document.activeElement.blur()");
      QWidget* had = QApplication::focusWidget();
      ASSERT_TRUE(had);
      had->clearFocus();
      ASSERT_FALSE(window->focusWidget());
    }
    players.present(title);
    ASSERT_TRUE(host->screen());
    ASSERT_TRUE(waitUntil([&] { return host->screen() && host->screen()->videoView()->framesDrawn() > 0; }, turn));
    ASSERT_TRUE(key("Escape"));
    ASSERT_TRUE(waitUntil([&] { return !host->screen() && !players.current(); }, turn));

    ASSERT_TRUE(key("Up"));
    ASSERT_TRUE(key("Down"));
    keysSeen += 2;
    const QString last = QString("key ArrowDown %1").arg(keysSeen);
    ASSERT_TRUE(waitUntil([&] { return page->title() == last; }, turn)) << page->title().toStdString();
    EXPECT_EQ(js("document.getElementById('lang').value"), "system");
    EXPECT_EQ(js("document.getElementById('title').value"), "Clip");
    EXPECT_EQ(focused(), c.focusAfter);
    // The keyboard really is there: Space presses a focused Play button again.
    if (before == "clicked Play") {
      js("document.title = ''");
      ASSERT_TRUE(key("space"));
      ++keysSeen;
      EXPECT_TRUE(waitUntil([&] { return page->title() == "play"; }, turn)) << page->title().toStdString();
    }
  }
}


// The window manager keeps the window at the player's smallest size, where
// every control of the player's desktop layout shows whole inside the window,
// none over another, or waits in the bottom bar's "More" menu; and each one
// works, clicked.
TEST_F(WindowStateTest, AtTheSmallestWindowEveryControlShowsOrWaitsInMoreAndWorks) {
  const QSize least = window->minimumSize();
  const QRect area = windowfit::availableArea(window.get());
  EXPECT_EQ(least, PlayerScreen::minimumWindowSize(area.size().shrunkBy(windowfit::expectedDecoration(window.get()))));
  // Small, yet on any screen a window that fits.
  EXPECT_LE(least.width(), 480);
  EXPECT_LE(least.height(), 270);
  // Asked for less than that, the window manager gives the least size.
  ASSERT_TRUE(testsupport::xdo({"windowsize", "--sync", QString::number(wid()), "300", "200"}, turn));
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
    QToolButton* b = screenButton(tip);
    EXPECT_TRUE(b && b->isVisibleTo(screen)) << tip.toStdString();
  }
  EXPECT_TRUE(screen->volumeBar()->isVisibleTo(screen));
  EXPECT_TRUE(screen->seekBar()->isVisibleTo(screen));
  // Each text button shows in the bar or waits in "More", never both, never neither.
  QToolButton* more = screen->moreButton();
  QMenu* moreMenu = more->menu();
  int waiting = 0;
  for (const char* tip : kTextButtons) {
    QToolButton* b = screenButton(QString::fromUtf8(tip));
    ASSERT_TRUE(b) << tip;
    const bool inMore = entry(moreMenu, QString::fromUtf8(tip)) != nullptr;
    EXPECT_NE(b->isVisibleTo(screen), inMore) << tip;
    waiting += inMore ? 1 : 0;
  }
  EXPECT_GT(waiting, 0) << "at the least size the text buttons wait in More";
  EXPECT_EQ(more->isVisibleTo(screen), waiting > 0);
  
  // Each control works, clicked.
  auto time = [&] { return vc->player().currentTime(); };
  ASSERT_TRUE(clickCentre(screen->playButton()));
  EXPECT_TRUE(waitUntil([&] { return vc->player().timeControlStatus() == media::TimeControl::paused; }, turn));
  const double at = time();
  ASSERT_TRUE(clickCentre(screenButton("Forward 10s (→)")));
  EXPECT_TRUE(waitUntil([&] { return time() > at + 8; }, turn)) << time();
  ASSERT_TRUE(clickCentre(screenButton("Back 10s (←)")));
  EXPECT_TRUE(waitUntil([&] { return std::fabs(time() - at) < 2; }, turn)) << time();
  ScrubBar* seek = screen->seekBar();
  ASSERT_TRUE(click(seek, QPoint(static_cast<int>(seek->x(0.75)), seek->height() / 2)));
  EXPECT_TRUE(waitUntil([&] { return std::fabs(time() - 12) < 1.5; }, turn)) << time();
  ASSERT_TRUE(clickCentre(screenButton("Mute (M)")));
  EXPECT_TRUE(waitUntil([&] { return vc->player().muted(); }, turn));
  ASSERT_TRUE(clickCentre(screenButton("Mute (M)")));
  EXPECT_TRUE(waitUntil([&] { return !vc->player().muted(); }, turn));
  ScrubBar* volume = screen->volumeBar();
  ASSERT_TRUE(click(volume, QPoint(static_cast<int>(volume->x(0.5)), volume->height() / 2)));
  EXPECT_TRUE(waitUntil([&] { return std::fabs(vc->player().volume() - 0.5) < 0.1; }, turn)) << vc->player().volume();
  ASSERT_TRUE(clickCentre(screen->playButton()));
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
  QToolButton* help = screenButton("Keyboard shortcuts");
  ASSERT_TRUE(withMenuOf(help, [&](QMenu* menu) {
    QAction* mute = nullptr;
    for (QAction* a : menu->actions())
      if (a->text().startsWith("M")) mute = a;
    ASSERT_TRUE(mute);
    ASSERT_TRUE(clickEntry(menu, mute));
  }));
  EXPECT_TRUE(waitUntil([&] { return vc->player().muted(); }, turn));
  // Full screen on and off, by its button (wherever the bar puts it).
  ASSERT_TRUE(toggle(Toggle::button));
  EXPECT_TRUE(fullScreenHolds(true));
  vc->showControls(false);
  ASSERT_TRUE(toggle(Toggle::button));
  EXPECT_TRUE(fullScreenHolds(false));
  EXPECT_TRUE(waitUntil([&] { return window->size() == least; }, turn));
  vc->showControls(false);
  // Picture in picture, then back.
  ASSERT_TRUE(clickCentre(screenButton("Picture in Picture")));
  ASSERT_TRUE(waitUntil([&] { return host->pip()->active() && !host->screen(); }, turn));
  host->pip()->window()->close();
  ASSERT_TRUE(waitUntil([&] { return !host->pip()->active() && !players.current(); }, turn));
  vc.reset();
  // The back arrow closes the player.
  players.present(title);
  vc = players.current();
  ASSERT_TRUE(vc && host->screen());
  vc->showControls(false);
  ASSERT_TRUE(clickCentre(screenButton("Back (Esc)")));
  EXPECT_TRUE(waitUntil([&] { return !host->screen(); }, turn));
}

// The time the seek bar stands for under the pointer.
QString timeUnderPointer(const ScrubBar* bar, PlayerVC& vc) {
  const double f = player::scrubFraction(bar->mapFromGlobal(QCursor::pos()).x(), bar->width());
  return QString::fromStdString(fmtTime(f * vc.titleDuration()));
}

// The box's part above its time, in the screen's coordinates.
QRect picturePart(const QWidget* box) {
  return QRect(box->mapToGlobal(QPoint(8, 8)), QSize(box->width() - 16, box->height() - 44));
}

// Most of the picture one flat colour: an empty box (the blank a video
// engine draws before its first picture is black or grey), where the preview's
// picture and the video under the box are many colours.
bool looksEmpty(const QImage& shot) {
  const QColor ref = shot.pixelColor(shot.rect().center());
  auto same = [&](QColor c) {
    return std::abs(c.red() - ref.red()) < 16 && std::abs(c.green() - ref.green()) < 16 &&
           std::abs(c.blue() - ref.blue()) < 16;
  };
  return testsupport::share(shot, shot.rect(), same) > 0.8;
}

// The seek bar's preview under the real pointer at the smallest window: from
// the first hover until the preview has its picture the screen never shows an
// empty box over the bar (the time shows alone meanwhile), and whichever way
// a quick pointer leaves the bar, the preview goes with it.
TEST_F(WindowStateTest, TheSeekBarPreviewShowsNoEmptyBoxAndLeavesWithThePointer) {
  ASSERT_TRUE(smallest());
  auto vc = playTitle();
  ASSERT_TRUE(vc);
  PlayerScreen* screen = host->screen();
  ScrubBar* bar = screen->seekBar();
  ScrubPreviewBox* box = screen->previewBox();
  ASSERT_FALSE(vc->preview().engine());  // the first hover makes the preview's engine

  // Looked at as often as the loop turns, until the box has its picture.
  int looks = 0, empty = 0;
  ASSERT_TRUE(hoverSeekBarAt(*vc, bar->mapTo(screen, QPoint(int(bar->x(0.75)), 0)).x()));
  ASSERT_TRUE(waitUntil(
      [&] {
        const bool pictured = box->showsPicture();
        const QImage shot = screenShot(picturePart(box));
        ++looks;
        if (box->isVisible() && looksEmpty(shot)) {
          if (empty++ == 0) shot.save("window-preview-empty.png");
        }
        return pictured;
      },
      turn))
      << "the preview got no picture";
  EXPECT_EQ(empty, 0) << "an empty box showed in " << empty << " of " << looks << " looks";
  EXPECT_EQ(box->time(), timeUnderPointer(bar, *vc));
  // Its picture fills it.
  EXPECT_TRUE(waitUntil([&] { return box->surface()->geometry() == box->rect().adjusted(2, 2, -2, -2); }, turn));

  // Onto the bar, then off it quickly along each way out.
  struct Exit {
    const char* way;
    double at;                   // where the pointer is on the bar
    std::function<QPoint()> to;  // where it goes, in the screen's coordinates
  };
  const int barY = bar->mapTo(screen, QPoint(0, bar->height() / 2)).y();
  const Exit exits[] = {
      {"up onto the picture", 0.3, [&] { return QPoint(screen->width() / 3, barY - 70); }},
      {"down, out through the window's bottom edge", 0.5,
       [&] { return QPoint(screen->width() / 2, screen->height() + 40); }},
      {"out through the left edge", 0.1, [&] { return QPoint(-40, barY + 10); }},
      {"out through the right edge", 0.9, [&] { return QPoint(screen->width() + 40, barY - 10); }},
      {"down onto the buttons", 0.6, [&] { return QPoint(screen->width() / 2, barY + 40); }},
  };
  for (const Exit& e : exits) {
    SCOPED_TRACE(e.way);
    const QPoint on = bar->mapTo(screen, QPoint(int(bar->x(e.at)), bar->height() / 2));
    ASSERT_TRUE(hoverSeekBarAt(*vc, on.x()));
    ASSERT_TRUE(sweep(screen->mapToGlobal(on), screen->mapToGlobal(e.to())));
    EXPECT_TRUE(waitUntil([&] { return !box->isVisible(); }, turn)) << "the preview stayed";
  }
}

// The window changes under a pointer resting on the seek bar: the preview
// follows the bar while the pointer is still over it (with the time under the
// pointer there), and goes when the bar moved away from under the pointer.
TEST_F(WindowStateTest, TheSeekBarPreviewFollowsTheBarWhenTheWindowChangesUnderThePointer) {
  ASSERT_TRUE(smallest());
  const QSize least = window->size();
  const QSize wide = least + QSize(300, 0);
  auto vc = playTitle();
  ASSERT_TRUE(vc);
  PlayerScreen* screen = host->screen();
  ScrubBar* bar = screen->seekBar();
  ScrubPreviewBox* box = screen->previewBox();
  auto barUnderPointer = [&] { return bar->rect().contains(bar->mapFromGlobal(QCursor::pos())); };

  struct Change {
    const char* what;
    QSize before;
    int x;  // the pointer on the bar, in the screen's coordinates
    std::function<bool()> change, undo;
    bool overBarAfter;
  };
  const Change changes[] = {
      {"the window grows wider", least, 300, [&] { return resizeTo(wide); }, [&] { return resizeTo(least); }, true},
      // The pointer ends beside the bar's end, inside the window.
      {"the window grows narrower", wide, least.width() - 30, [&] { return resizeTo(least); }, [] { return true; },
       false},
      {"full screen (f)", least, 300, [&] { return key("f") && fullScreenHolds(true); },
       [&] { return key("f") && fullScreenHolds(false) && resizeTo(least); }, false},
      // A keyboard move of the window: the pointer ends over the buttons.
      {"the window moves up",
       least,
       300,
       [&] {
         const int top = window->geometry().top();
         return testsupport::xdo({"windowmove", "--sync", QString::number(wid()), "x", QString::number(top - 40)},
                                 turn) &&
                waitUntil([&] { return window->geometry().top() < top - 30; }, turn);
       },
       [] { return true; }, false},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(resizeTo(c.before));
    ASSERT_TRUE(hoverSeekBarAt(*vc, c.x));
    const QString before = box->time();
    ASSERT_TRUE(c.change());
    if (c.overBarAfter) {
      ASSERT_TRUE(barUnderPointer());
      // At the bar's new width the pointer stands for another time.
      ASSERT_NE(timeUnderPointer(bar, *vc), before);
      EXPECT_TRUE(waitUntil([&] { return box->isVisible() && box->time() == timeUnderPointer(bar, *vc); }, turn))
          << box->time().toStdString() << " for " << timeUnderPointer(bar, *vc).toStdString();
      const QPoint barTop = bar->mapTo(screen, QPoint(0, 0));
      EXPECT_EQ(box->geometry().bottom() + 1, barTop.y() - 8);
      const double pointerX = screen->mapFromGlobal(QCursor::pos()).x();
      EXPECT_NEAR(box->geometry().center().x(), player::previewCenterX(pointerX, screen->width()), 1.5);
    } else {
      ASSERT_FALSE(barUnderPointer());
      EXPECT_TRUE(waitUntil([&] { return !box->isVisible(); }, turn)) << "the preview stayed where the bar was";
    }
    ASSERT_TRUE(c.undo());
  }
}

}  // namespace

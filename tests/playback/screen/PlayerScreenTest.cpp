// The player screen in a real window (run under Xvfb): it plays a generated
// HLS title from the loopback server through the libmpv render API, with the
// controls drawn over the picture. Saves a screenshot (player-screen.png in the
// working folder) and checks it by pixels; prints the time to the first frame.
#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMainWindow>
#include <QMouseEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QOpenGLWidget>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include <cstdio>

#include <gtest/gtest.h>

#include "FakeSubtitles.h"
#include "MediaFixtures.h"
#include "PlayerFixture.h"
#include "ServedTitle.h"
#include "WindowTestSupport.h"
#include "app/desktop/QtMainExecutor.h"
#include "playback/screen/PaddedLabel.h"
#include "playback/engine/LinkedEngines.h"
#include "playback/screen/PlayerScreen.h"
#include "playback/screen/PlayerView.h"
#include "playback/screen/ScrubBar.h"
#include "platform/Shared.h"
#include "store/LibraryStore.h"

namespace {

using testsupport::share;
using testsupport::spin;

QApplication& application() { return testsupport::windowTestApplication("player_screen_test"); }

// A real window that plays the generated title from a real loopback server.
struct ScreenRig {
  bool app = (application(), true);
  testsupport::TestEnv env;
  QtMainExecutor exec;
  std::unique_ptr<testsupport::ServedTitle> served;
  player::Title title;
  QMainWindow window;
  player::PlayerFactory players;
  media::LinkedEngines engines;  // the libmpv engine, linked in
  std::unique_ptr<PlayerWindowHost> host;

  explicit ScreenRig(const std::string& name) {
    plat::MainExecutor::setMain(&exec);
    env.defaults().set("qv.prefs", nlohmann::json{{"lang", "en"}});
    served = std::make_unique<testsupport::ServedTitle>(name);
    if (!served->ok()) return;
    served->wire(players);
    title = served->title;
    window.resize(1280, 720);
    window.show();
    host = std::make_unique<PlayerWindowHost>(&window, players, engines, /*silent=*/true);
    host->install();
  }
  bool ok() const { return served->ok(); }
  ~ScreenRig() {
    if (auto c = players.current()) c->teardown();
    host.reset();
    plat::MainExecutor::setMain(&env.exec());
  }
};

TEST(PlayerScreen, PlaysATitleWithControlsOverThePicture) {
  ScreenRig rig("Fixture 第1集");
  ASSERT_TRUE(rig.ok());
  player::Title a = rig.title, missing;
  missing.id = plat::makeUUID();
  missing.title = "Gone";
  QMainWindow& window = rig.window;
  PlayerWindowHost& host = *rig.host;

  QElapsedTimer clock;
  clock.start();
  rig.players.present(a);
  auto vc = rig.players.current();
  ASSERT_TRUE(vc);
  ASSERT_TRUE(host.isPresented(*vc));
  PlayerScreen* screen = host.screen();
  ASSERT_TRUE(screen);
  ASSERT_TRUE(spin([&] { return screen->videoView()->framesDrawn() > 0; }, 20000)) << "no frame drawn";
  std::printf("time to first frame: %lld ms\n", static_cast<long long>(clock.elapsed()));
  ASSERT_TRUE(spin([&] { return vc->player().currentTime() > 1.5; }, 20000));
  vc->showControls(false);  // keep the controls up for the picture
  vc->showHUD("Skipped intro 0:45", 5);
  ASSERT_TRUE(spin([&] { return screen->controlsOpacity() >= 1.0; }, 10000)) << "the controls did not fade in";

  // The screen covers the window, which stays as it was (not full screen),
  // and the window's title names the title playing.
  EXPECT_FALSE(host.isFullScreen());
  EXPECT_EQ(screen->geometry(), window.rect());
  EXPECT_EQ(window.windowTitle(), QString::fromUtf8("Fixture 第1集 — ") + QGuiApplication::applicationDisplayName());
  const int w = screen->width(), h = screen->height();
  EXPECT_EQ(screen->topBar()->geometry().top(), 10);
  EXPECT_EQ(screen->topBar()->geometry().height(), 44);
  EXPECT_EQ(screen->bottomBar()->geometry().bottom() + 1, h - 8);
  EXPECT_EQ(screen->titleLabel()->text(), QString("Fixture 第1集"));
  EXPECT_EQ(screen->titleLabel()->shownText(), QString("Fixture 第1集"));
  EXPECT_TRUE(screen->titleLabel()->toolTip().isEmpty());
  // A title longer than the top bar ends in "…" there, never cut through a
  // letter; the label's tool tip and the window's title keep it whole.
  {
    const QString longTitle = QString::fromUtf8("一部很长的片名 A rather long title ").repeated(12) + "END";
    screen->setTitle(longTitle.toStdString());
    const QString shown = screen->titleLabel()->shownText();
    EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(longTitle.startsWith(shown.chopped(1))) << shown.toStdString();
    EXPECT_GT(shown.size(), 10);
    EXPECT_LE(screen->titleLabel()->fontMetrics().horizontalAdvance(shown),
              screen->titleLabel()->contentsRect().width());
    EXPECT_EQ(screen->titleLabel()->text(), longTitle);
    EXPECT_EQ(screen->titleLabel()->toolTip(), longTitle);
    EXPECT_TRUE(window.windowTitle().startsWith(longTitle)) << window.windowTitle().toStdString();
    screen->setTitle(a.title);
    EXPECT_TRUE(screen->titleLabel()->toolTip().isEmpty());
  }
  EXPECT_EQ(screen->playButton()->property("symbol").toString(), QString("pause.fill"));
  EXPECT_FALSE(screen->errorLabel()->isVisible());
  EXPECT_GT(screen->seekBar()->value(), 0.05);

  // The bottom bar: dark shade with white controls on it, once its fade-in has
  // run (on a busy machine the fade takes longer than planned).
  QRect bar = screen->bottomBar()->geometry();
  auto whiteControls = [&](const QImage& img) {
    return share(img, bar, [](QColor c) { return c.value() > 200 && c.saturation() < 40; });
  };
  QImage shot = testsupport::grabUntil(&window, [&](const QImage& img) { return whiteControls(img) > 0.01; }, 10000);
  shot.save("player-screen.png");
  // The picture: the test pattern is colourful in the middle of the frame.
  QRect middle(w / 2 - 200, h / 2 - 100, 400, 200);
  double colourful = share(shot, middle, [](QColor c) { return c.saturation() > 80 && c.value() > 60; });
  EXPECT_GT(colourful, 0.3) << "no video in the middle of the screen";
  EXPECT_GT(whiteControls(shot), 0.01);
  // The HUD is drawn near the top.
  EXPECT_TRUE(screen->hudLabel()->isVisible());

  // A title whose files are gone shows the red error label.
  rig.served->library.report.complete = rig.served->library.report.playable = false;
  rig.served->library.report.otherFiles = {"index.m3u8"};
  rig.players.present(missing);
  ASSERT_TRUE(spin([&] { return screen->errorLabel()->isVisible(); }, 10000));
  rig.served->library.report = {};
  EXPECT_EQ(screen->errorLabel()->text(),
            QString("Missing or incomplete: index.m3u8.\nResume in the library downloads what is missing."));
  EXPECT_EQ(vc->item().id, a.id);  // still showing the title it plays
  auto redLabel = [&](const QImage& img) {
    return share(img, screen->errorLabel()->geometry().adjusted(4, 4, -4, -4),
                 [](QColor c) { return c.red() > 180 && c.green() < 120; });
  };
  QImage err = testsupport::grabUntil(&window, [&](const QImage& img) { return redLabel(img) > 0.5; }, 10000);
  err.save("player-screen-error.png");
  EXPECT_GT(redLabel(err), 0.5);

  // A click on the picture plays or pauses; a click over a bar (next to the
  // seek bar, say) does not.
  auto click = [&](QPointF p) {
    QMouseEvent press(QEvent::MouseButtonPress, p, screen->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(screen, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, p, screen->mapToGlobal(p), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(screen, &release);
  };
  ASSERT_TRUE(vc->controlsVisible());
  const auto before = vc->player().timeControlStatus();
  click(QPointF(w / 2.0, screen->bottomBar()->geometry().top() - 4));
  EXPECT_EQ(vc->player().timeControlStatus(), before);
  click(QPointF(w / 3.0, screen->topBar()->geometry().bottom() + 4));
  EXPECT_EQ(vc->player().timeControlStatus(), before);
  click(QPointF(w / 2.0, h / 2.0));
  EXPECT_NE(vc->player().timeControlStatus() == media::TimeControl::paused,
            before == media::TimeControl::paused);

  // Leaving through the close button: the screen goes, the window has its
  // own title back, the player is gone.
  QToolButton* close = nullptr;
  for (auto* b : screen->findChildren<QToolButton*>())
    if (b->toolTip() == "Back (Esc)") close = b;
  ASSERT_TRUE(close);
  QPointer<PlayerScreen> gone(screen);
  close->click();
  EXPECT_FALSE(rig.players.current());
  EXPECT_TRUE(spin([&] { return gone.isNull(); }, 20000));
  EXPECT_FALSE(host.isFullScreen());
  EXPECT_EQ(window.windowTitle(), QString());
}


// The screen made once for warming up stays out of sight and out of reach:
// under the page (here a GL surface, as the web view is, with a focused field),
// never what the pointer meets; it goes after its first frame, the engine
// primed on the stored title goes too, and they leave nothing behind: no
// screen, no player, nothing stored, the window's children, focus, title and
// native window as they were. A player's engine made during a warm-up ends
// it first; the first play then shows and plays; while a player shows, a
// warm-up does nothing.
TEST(PlayerScreen, AWarmUpStaysUnseenLeavesNothingBehindAndTheFirstPlayShows) {
  ScreenRig rig("Fixture warm");
  ASSERT_TRUE(rig.ok());
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  auto* field = new QLineEdit(page);
  layout->addWidget(field);
  layout->addWidget(new QOpenGLWidget(page), 1);
  rig.window.setCentralWidget(page);
  field->setFocus();
  rig.window.setWindowTitle("Library");
  ASSERT_TRUE(spin([&] { return page->isVisible() && rig.window.focusWidget() == field; }, 20000));
  const WId native = rig.window.winId();
  const int children = rig.window.findChildren<QWidget*>().size();
  const QPoint corner(rig.window.width() / 2, 4), centre = rig.window.rect().center();

  rig.host->warmUp();
  EXPECT_TRUE(rig.host->warmingUp());
  EXPECT_FALSE(rig.host->screen());
  EXPECT_FALSE(rig.players.current());
  const auto warm = rig.window.findChildren<PlayerScreen*>();
  ASSERT_EQ(warm.size(), 1);
  for (QPoint at : {QPoint(4, 4), corner, centre}) {
    QWidget* hit = rig.window.childAt(at);
    EXPECT_TRUE(hit != warm[0] && !warm[0]->isAncestorOf(hit)) << at.x() << "," << at.y();
  }
  EXPECT_FALSE(warm[0]->isEnabled());
  ASSERT_TRUE(spin([&] { return !rig.host->warmingUp(); }, 20000));
  EXPECT_TRUE(rig.window.findChildren<PlayerScreen*>().isEmpty());
  EXPECT_TRUE(rig.env.defaults().object(store::positionKey(rig.title.id)).is_null());
  EXPECT_EQ(rig.window.findChildren<QWidget*>().size(), children);
  EXPECT_EQ(rig.window.focusWidget(), field);
  EXPECT_EQ(rig.window.windowTitle(), "Library");
  EXPECT_EQ(rig.window.winId(), native);

  // A player's engine is made only once what the warm-up runs has gone.
  rig.host->warmUp();
  ASSERT_TRUE(rig.host->warmingUp());
  EXPECT_TRUE(rig.players.ports().engines(false));
  EXPECT_FALSE(rig.host->warmingUp());
  EXPECT_TRUE(rig.window.findChildren<PlayerScreen*>().isEmpty());
  rig.host->warmUp();
  rig.players.present(rig.title);
  EXPECT_FALSE(rig.host->warmingUp());
  ASSERT_TRUE(spin([&] { return rig.host->screen() && rig.host->screen()->videoView()->framesDrawn() > 0; }, 30000));
  EXPECT_EQ(rig.window.findChildren<PlayerScreen*>().size(), 1);
  auto vc = rig.players.current();
  ASSERT_TRUE(vc);
  rig.host->warmUp();
  EXPECT_FALSE(rig.host->warmingUp());
  EXPECT_EQ(rig.players.current(), vc);
  EXPECT_TRUE(spin([&] { return vc->player().currentTime() > 0.2; }, 30000));
}

// A title with a piece missing asks in a real dialog before it plays: Esc
// or the window's close button turns it down and the player closes without
// playing; "Play anyway" plays
// what is there.
TEST(PlayerScreen, ATitleWithPiecesMissingAsksInARealDialog) {
  ScreenRig rig("Fixture gaps");
  ASSERT_TRUE(rig.ok());
  auto& report = rig.served->library.report;
  report.complete = false;
  report.segments = 10;
  report.missingSegments = 1;
  report.ranges = {{2, 4}};
  auto question = [] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); };
  auto button = [](QMessageBox* box, const QString& text) -> QAbstractButton* {
    for (auto* b : box->buttons())
      if (b->text() == text) return b;
    return nullptr;
  };

  rig.players.present(rig.title);
  ASSERT_TRUE(spin([&] { return question() != nullptr; }, 20000));
  QMessageBox* box = question();
  EXPECT_EQ(box->text(), QString("Part of this title is missing: 1 of 10 pieces (0:02–0:04).\n"
                                 "Resume in the library downloads just those pieces; you can play what is there now."));
  ASSERT_TRUE(button(box, "Close"));
  ASSERT_TRUE(button(box, "Play anyway"));
  ASSERT_TRUE(rig.players.current());
  EXPECT_FALSE(rig.players.current()->player().currentItem());  // nothing loads while it asks
  QTest::keyClick(box, Qt::Key_Escape);
  EXPECT_TRUE(spin([&] { return !rig.players.current(); }, 20000));

  // The window's close button turns it down as well.
  rig.players.present(rig.title);
  ASSERT_TRUE(spin([&] { return question() != nullptr; }, 20000));
  question()->close();
  EXPECT_TRUE(spin([&] { return !rig.players.current(); }, 20000));

  rig.players.present(rig.title);
  ASSERT_TRUE(spin([&] { return question() != nullptr; }, 20000));
  button(question(), "Play anyway")->click();
  auto vc = rig.players.current();
  ASSERT_TRUE(vc);
  EXPECT_TRUE(spin([&] { return vc->player().currentTime() > 0.2; }, 30000));
  EXPECT_FALSE(vc->errorText());
}

// Mean brightness (0 ... 255) of a rectangle.
double meanValue(const QImage& img, QRect r) {
  r = r.intersected(img.rect());
  double sum = 0;
  int n = 0;
  for (int y = r.top(); y <= r.bottom(); y += 3)
    for (int x = r.left(); x <= r.right(); x += 3, ++n) sum += img.pixelColor(x, y).value();
  return n ? sum / n : 0;
}

// A bilingual title under real keys: the subtitle line shows over the playing
// picture in its band, and the keyboard reaches the player even while another
// widget has the focus.
TEST(PlayerScreen, BilingualSubtitlesAndKeys) {
  ScreenRig rig("Bilingual");
  ASSERT_TRUE(rig.ok());
  const player::Title& a = rig.title;
  testsupport::FakeSubtitles subs;
  for (int i = 0; i < 16; ++i)
    subs.files[a.id].push_back(testsupport::cue(i, i + 0.95, "Line number " + std::to_string(i) + " in English",
                                                "第" + std::to_string(i) + "行中文字幕"));
  subs.langs[a.id] = "en";
  subs.chineseDone.insert(a.id);
  subs.mode = 1;
  rig.players.ports().subtitles = &subs;

  QMainWindow& window = rig.window;
  QApplication::setActiveWindow(&window);
  PlayerWindowHost& host = *rig.host;
  rig.players.present(a);
  auto vc = rig.players.current();
  ASSERT_TRUE(vc);
  PlayerScreen* screen = host.screen();
  ASSERT_TRUE(screen);
  ASSERT_TRUE(spin([&] { return screen->videoView()->framesDrawn() > 0 && vc->player().currentTime() > 1.2; }, 20000));
  ASSERT_TRUE(spin([&] { return screen->subtitleLabel()->isVisible(); }, 20000));
  EXPECT_EQ(screen->subtitleButton()->text(), QString("中EN ✓"));
  QString line = screen->subtitleLabel()->text();
  EXPECT_TRUE(line.contains(QString::fromUtf8("行中文字幕")) && line.contains("in English")) << line.toStdString();

  // The picture: white text on a darkened band. The band darkens the picture
  // under it: its pixels other than the text are much darker than the picture
  // just above it (the test picture's colour bars run from top to bottom, so
  // both strips cross the same bars). Grabbed until the band is drawn.
  auto pictureValue = [](const QImage& shot, QRect r) {  // mean brightness, the text left out
    r = r.intersected(shot.rect());
    double sum = 0;
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); y += 2)
      for (int x = r.left(); x <= r.right(); x += 2) {
        const QColor c = shot.pixelColor(x, y);
        if (c.value() > 220 && c.saturation() < 30) continue;  // text
        sum += c.value();
        ++n;
      }
    return n ? sum / n : 0.0;
  };
  QRect box, inner;
  double text = 0, under = 0, above = 0;
  QImage shot = testsupport::grabUntil(
      &window,
      [&](const QImage& img) {
        box = screen->subtitleLabel()->geometry();
        inner = box.adjusted(8, 3, -8, -3);
        text = share(img, inner, [](QColor c) { return c.value() > 220 && c.saturation() < 30; });
        under = pictureValue(img, inner);
        above = pictureValue(img, inner.translated(0, -box.height() - 4));
        return text > 0.03 && under < 0.75 * above;
      },
      10000);
  shot.save("player-subtitles.png");
  EXPECT_GT(text, 0.03);
  EXPECT_LT(under, 0.75 * above) << under << " under the band, " << above << " above it";

  // The box sits in its band: centred, its bottom 16 % of the picture above
  // the picture's bottom edge, over the picture.
  const int w = screen->width(), h = screen->height();
  auto pic = vc->player().pictureRect();
  ASSERT_TRUE(pic);
  double scale = h / pic->surfaceHeight;
  double picBottom = (pic->y + pic->height) * scale, picHeight = pic->height * scale;
  EXPECT_NEAR(box.bottom() + 1, picBottom - 0.16 * picHeight, 2);
  EXPECT_NEAR(box.center().x(), w / 2.0, 2);
  EXPECT_GT(box.height(), 40);  // two lines

  // Keys go to the player even with a focused text field in its window.
  auto* field = new QLineEdit(screen);
  field->setGeometry(10, 100, 200, 30);
  field->show();
  field->setFocus();
  QWindow* win = window.windowHandle();
  ASSERT_TRUE(win);
  QTest::keyClick(win, Qt::Key_Up, Qt::ShiftModifier);
  EXPECT_DOUBLE_EQ(vc->videoBrightness(), 1.1);
  EXPECT_GT(screen->videoView()->glow(), 0.09);
  EXPECT_EQ(screen->brightnessButton()->text(), QString(" 110%"));
  QTest::keyClick(win, Qt::Key_BracketRight);
  EXPECT_FLOAT_EQ(vc->rate(), 1.25f);
  EXPECT_EQ(screen->speedButton()->text(), QString("1.25x"));
  float volume = vc->player().volume();
  QTest::keyClick(win, Qt::Key_Down);
  EXPECT_NEAR(vc->player().volume(), std::max(0.0f, volume - 0.1f), 0.051);
  QTest::keyClick(win, Qt::Key_M);
  EXPECT_TRUE(vc->player().muted());
  EXPECT_EQ(screen->volumeBar()->value(), 0);
  QTest::keyClick(win, Qt::Key_M);
  const auto status = vc->player().timeControlStatus();
  QTest::keyClick(win, Qt::Key_Space);
  EXPECT_NE(vc->player().timeControlStatus() == media::TimeControl::paused,
            status == media::TimeControl::paused);
  EXPECT_TRUE(field->text().isEmpty());
  QTest::keyClick(win, Qt::Key_Space);
  QTest::keyClick(win, Qt::Key_C);
  EXPECT_FALSE(subs.show);
  EXPECT_FALSE(screen->subtitleLabel()->isVisible());
  EXPECT_EQ(screen->subtitleButton()->text(), QString("中EN off"));
  QTest::keyClick(win, Qt::Key_C);
  EXPECT_TRUE(subs.show);

  // Darker and brighter pictures, drawn over the video (the screen's
  // brightness is not touched): the middle of the frame follows.
  // Each figure is of a picture drawn after the change, grabbed until it
  // shows the change (the normal one at once).
  QRect middle(w / 2 - 200, h / 2 - 120, 400, 160);
  auto frameMean = [&](const char* file, const std::function<bool(double)>& done) {
    const int frames = screen->videoView()->framesDrawn();
    spin([&] { return screen->videoView()->framesDrawn() > frames; }, 10000);
    QImage img = testsupport::grabUntil(&window, [&](const QImage& i) { return done(meanValue(i, middle)); }, 10000);
    img.save(file);
    return meanValue(img, middle);
  };
  vc->extras().setVideoBrightness(1.0);
  double normal = frameMean("player-brightness-100.png", [](double) { return true; });
  vc->extras().setVideoBrightness(0.5);
  double dark = frameMean("player-brightness-50.png", [&](double m) { return m < normal * 0.7; });
  vc->extras().setVideoBrightness(2.0);
  double bright = frameMean("player-brightness-200.png", [&](double m) { return m > normal * 1.1; });
  EXPECT_LT(dark, normal * 0.7) << normal << " " << dark;
  EXPECT_GT(bright, normal * 1.1) << normal << " " << bright;
  vc->extras().setVideoBrightness(1.0);

  // "f" puts the window in full screen; Escape leaves full screen first, then
  // the player.
  ASSERT_FALSE(host.isFullScreen());
  QTest::keyClick(win, Qt::Key_F);
  ASSERT_TRUE(host.isFullScreen());
  QTest::keyClick(win, Qt::Key_Escape);
  EXPECT_FALSE(host.isFullScreen());
  EXPECT_TRUE(rig.players.current());
  QTest::keyClick(win, Qt::Key_Escape);
  EXPECT_FALSE(rig.players.current());
  testsupport::drainEvents();
  rig.players.ports().subtitles = nullptr;
}

}  // namespace

namespace {

void mouse(QWidget* w, QEvent::Type type, int x, Qt::MouseButtons buttons) {
  QPointF p(x, w->height() / 2.0);
  Qt::MouseButton b = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
  QMouseEvent e(type, p, w->mapToGlobal(p), b, buttons, Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

// At 640x400 the bottom bar's controls sit side by side, none over another,
// and no label is cut: each is whole, or elided, or its button shows its icon.
TEST(PlayerScreen, TheBottomBarFitsASmallWindow) {
  ScreenRig rig("Fixture 第1集");
  ASSERT_TRUE(rig.ok());
  rig.players.present(rig.title);
  auto vc = rig.players.current();
  ASSERT_TRUE(vc);
  PlayerScreen* screen = rig.host->screen();
  ASSERT_TRUE(spin([&] { return screen->videoView()->framesDrawn() > 0; }, 20000));
  rig.window.resize(640, 400);
  ASSERT_TRUE(spin([&] { return screen->width() == 640 && screen->height() == 400; }, 20000))
      << screen->width() << "x" << screen->height();
  vc->showControls(false);
  ASSERT_TRUE(spin([&] { return screen->controlsOpacity() >= 1.0; }, 10000)) << "the controls did not fade in";
  rig.window.grab().save("player-640.png");

  QWidget* bar = screen->bottomBar();
  std::vector<QWidget*> parts;
  for (QWidget* w : bar->findChildren<QWidget*>())
    if (w->isVisibleTo(bar) && (qobject_cast<QAbstractButton*>(w) || qobject_cast<QLabel*>(w) ||
                                qobject_cast<ScrubBar*>(w)))
      parts.push_back(w);
  ASSERT_GE(parts.size(), 10u);
  auto rectOf = [bar](QWidget* w) { return QRect(w->mapTo(bar, QPoint(0, 0)), w->size()); };
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_TRUE(bar->rect().contains(rectOf(parts[i]))) << parts[i]->toolTip().toStdString();
    for (size_t j = i + 1; j < parts.size(); ++j)
      EXPECT_FALSE(rectOf(parts[i]).intersects(rectOf(parts[j])))
          << parts[i]->toolTip().toStdString() << " / " << parts[j]->toolTip().toStdString();
  }
  // A darker picture gives the brightness button a label too.
  vc->extras().setVideoBrightness(0.6);
  ASSERT_TRUE(spin([&] { return !screen->brightnessButton()->property("barLabel").toString().isEmpty(); }, 10000));
  for (QToolButton* b : {screen->speedButton(), screen->subtitleButton(), screen->brightnessButton()}) {
    const QString label = b->property("barLabel").toString();
    ASSERT_FALSE(label.isEmpty());
    if (b->toolButtonStyle() == Qt::ToolButtonIconOnly) continue;  // gave way to its icon
    EXPECT_GE(b->width(), b->sizeHint().width()) << label.toStdString() << " is cut";
    EXPECT_TRUE(b->text() == label || (b->text().endsWith(QChar(0x2026)) && label.startsWith(b->text().chopped(1))))
        << b->text().toStdString() << " for " << label.toStdString();
  }

  // The brightness menu shows its title whole.
  QMenu* menu = screen->brightnessButton()->menu();
  ASSERT_TRUE(menu);
  emit menu->aboutToShow();
  menu->popup(screen->brightnessButton()->mapToGlobal(QPoint(0, 0)));
  ASSERT_TRUE(spin([menu] { return menu->isVisible(); }, 20000));
  // Moved inside the window as it shows (the window manager may place it first).
  spin([&] { return rig.window.geometry().contains(menu->geometry()); }, 10000);
  rig.window.screen()->grabWindow(0).save("player-640-menu.png");
  ASSERT_FALSE(menu->title().isEmpty());
  EXPECT_GE(menu->width(), menu->fontMetrics().horizontalAdvance(menu->title()) + 16) << menu->title().toStdString();
  // And it opens inside the window.
  EXPECT_TRUE(rig.window.geometry().contains(menu->geometry()));
  menu->hide();
}

// The screen lock and fit/fill never show, in the desktop layout or the
// touch one: not with the controls up, not after their own actions ran.
TEST(PlayerScreen, LockAndFitFillStayHiddenInEitherLayout) {
  for (bool touch : {false, true}) {
    SCOPED_TRACE(touch ? "touch layout" : "desktop layout");
    ScreenRig rig("Fixture 第1集");
    ASSERT_TRUE(rig.ok());
    PlayerVC::desktopDefault = !touch;
    rig.players.present(rig.title);
    PlayerVC::desktopDefault = true;
    auto vc = rig.players.current();
    ASSERT_TRUE(vc);
    ASSERT_EQ(vc->desktopUI(), !touch);
    PlayerScreen* screen = rig.host->screen();
    ASSERT_TRUE(screen);
    auto hidden = [screen](const char* when) {
      SCOPED_TRACE(when);
      ASSERT_TRUE(screen->bottomBar()->isVisible());  // the controls are up
      EXPECT_FALSE(screen->lockButton()->isVisibleTo(screen));
      EXPECT_FALSE(screen->fillButton()->isVisibleTo(screen));
    };
    vc->showControls(false);
    hidden("controls shown");
    vc->toggleLock();  // shows the controls, the lock alone when locked
    hidden("locked");
    vc->toggleLock();
    vc->toggleFill();
    vc->showControls(false);
    hidden("filled");
  }
}

TEST(PlayerViews, ScrubBarTracking) {
  application();
  ScrubBar bar;
  bar.resize(220, 40);
  std::vector<std::pair<ScrubBar::Phase, double>> log;
  bar.onScrub = [&](ScrubBar::Phase p, double v) { log.push_back({p, v}); };

  mouse(&bar, QEvent::MouseMove, 100, Qt::LeftButton);  // a drag without a press reports nothing
  EXPECT_TRUE(log.empty());
  mouse(&bar, QEvent::MouseButtonPress, 0, Qt::LeftButton);
  EXPECT_TRUE(bar.isScrubbing());
  mouse(&bar, QEvent::MouseMove, 500, Qt::LeftButton);
  mouse(&bar, QEvent::MouseButtonRelease, 110, Qt::NoButton);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], std::make_pair(ScrubBar::Phase::began, 0.0));
  EXPECT_EQ(log[1], std::make_pair(ScrubBar::Phase::moved, 1.0));
  EXPECT_EQ(log[2], std::make_pair(ScrubBar::Phase::moved, 0.5));  // the final touch first moves the bar
  EXPECT_EQ(log[3], std::make_pair(ScrubBar::Phase::ended, 0.5));
  EXPECT_FALSE(bar.isScrubbing());

  log.clear();
  bar.press(0.2);
  bar.cancel();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].first, ScrubBar::Phase::cancelled);
  bar.cancel();  // nothing left to cancel
  EXPECT_EQ(log.size(), 2u);
  bar.setValue(NAN);
  EXPECT_EQ(bar.value(), 0);
  bar.setValue(3);
  EXPECT_EQ(bar.value(), 1);
}

TEST(PlayerViews, ScrubBarStepsForAssistiveTechnology) {
  application();
  ScrubBar bar;
  bar.setAccessibleDescription("0:10 / 1:00");
  std::vector<int> steps;
  bar.onAccessibilityStep = [&](int s) { steps.push_back(s); };
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&bar);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->role(), QAccessible::Slider);
  EXPECT_EQ(a->text(QAccessible::Name), QString::fromStdString(L("播放进度", "Playback position")));
  EXPECT_EQ(a->text(QAccessible::Value), QString("0:10 / 1:00"));
  ASSERT_TRUE(a->actionInterface());
  a->actionInterface()->doAction(QAccessibleActionInterface::increaseAction());
  a->actionInterface()->doAction(QAccessibleActionInterface::decreaseAction());
  EXPECT_EQ(steps, (std::vector<int>{1, -1}));
}

// Menus given as data: an open menu refreshed with entries of the same kinds
// keeps its actions (and stays open), updating their texts, marks and
// actions; a keeps-open entry runs without closing its menu.
TEST(PlayerViews, MenusUpdateInPlaceAndKeepOpen) {
  application();
  int runs = 0;
  auto spec = [&](const std::string& timing, bool checked) {
    player::MenuSpec m{"Subtitles (AI)", {}};
    player::MenuAction show;
    show.title = "Show subtitles";
    show.checked = checked;
    show.run = [&runs] { ++runs; };
    m.actions.push_back(show);
    player::MenuAction later;
    later.title = "Later 0.5 s";
    later.keepsOpen = true;
    later.run = [&runs] { runs += 10; };
    player::MenuAction sub;
    sub.title = timing;
    sub.submenu = true;
    sub.children = {later};
    m.actions.push_back(sub);
    return m;
  };
  QMenu menu;
  PlayerScreen::renderMenu(&menu, spec("Timing (now 0 s)", true));
  ASSERT_EQ(menu.actions().size(), 3);  // the title, then two entries
  QAction* show = menu.actions()[1];
  QMenu* timing = menu.actions()[2]->menu();
  ASSERT_TRUE(timing);
  EXPECT_TRUE(show->isChecked());
  QAction* later = timing->actions()[0];

  timing->popup(QPoint(100, 100));
  ASSERT_TRUE(spin([&] { return timing->isVisible(); }, 20000));
  PlayerScreen::renderMenu(&menu, spec("Timing (now +0.5 s)", false));
  EXPECT_EQ(menu.actions()[1], show);
  EXPECT_EQ(menu.actions()[2]->menu(), timing);
  EXPECT_EQ(timing->actions()[0], later);
  EXPECT_EQ(timing->title(), QString("Timing (now +0.5 s)"));
  EXPECT_FALSE(show->isChecked());
  EXPECT_TRUE(timing->isVisible());

  // A release over the keeps-open entry runs it; the menu stays.
  QRect r = timing->actionGeometry(later);
  QTest::mouseMove(timing, r.center());
  spin([&] { return timing->activeAction() == later; }, 10000);
  QTest::mouseClick(timing, Qt::LeftButton, Qt::NoModifier, r.center());
  EXPECT_EQ(runs, 10);
  EXPECT_TRUE(timing->isVisible());
  show->trigger();
  EXPECT_EQ(runs, 11);
  timing->close();

  // Other kinds of entries: rebuilt.
  player::MenuSpec flat{"Subtitles (AI)", {spec("x", false).actions[0]}};
  PlayerScreen::renderMenu(&menu, flat);
  EXPECT_EQ(menu.actions().size(), 2);
}

TEST(PlayerViews, PaddedLabelGrowsByItsInsets) {
  application();
  QLabel plain("Resuming from 1:37");
  PaddedLabel padded;
  padded.setText("Resuming from 1:37");
  EXPECT_EQ(padded.sizeHint().width(), plain.sizeHint().width() + 28);
  EXPECT_EQ(padded.sizeHint().height(), plain.sizeHint().height() + 16);
}

}  // namespace

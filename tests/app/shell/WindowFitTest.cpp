// Windows fit the screen at any scale: the main window and picture in picture
// on a 1600x1000 screen at a scale factor of 2 (run under Xvfb).
#include <QApplication>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QScreen>

#include <gtest/gtest.h>

#include <cstdlib>

#include "BridgeFakes.h"
#include "TestEnv.h"
#include "app/shell/SceneDelegate.h"
#include "playback/screen/WindowFit.h"

namespace {

QApplication& app() {
  static int argc = 1;
  static char name[] = "window_fit_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* a = [] {
    ::setenv("QT_SCALE_FACTOR", "2", 1);
    if (geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 1);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    return new QApplication(argc, argv);
  }();
  return *a;
}

bool spin(const std::function<bool()>& done, int limitMs) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < limitMs) app().processEvents(QEventLoop::AllEvents, 20);
  return done();
}

TEST(WindowFitTest, TheMainWindowOpensInsideTheScreenAtScaleTwo) {
  app();
  testsupport::TestEnv env;
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_TRUE(screen);
  ASSERT_DOUBLE_EQ(screen->devicePixelRatio(), 2.0);
  const QRect area = screen->availableGeometry();
  ASSERT_EQ(area.size(), QSize(800, 500));  // 1600x1000 device pixels

  fakes::NoServices services;
  SceneDelegate scene(services, [](std::shared_ptr<bridge::ScriptHostPort>) { return nullptr; });
  scene.connectScene({});
  QMainWindow* w = scene.window();
  ASSERT_TRUE(spin([w] { return w->isVisible(); }, 20000));
  // The window manager may place the frame after the window shows.
  spin([&] { return area.contains(w->frameGeometry()); }, 20000);
  EXPECT_TRUE(area.contains(w->frameGeometry())) << w->frameGeometry().x() << "," << w->frameGeometry().y()
                                                  << " " << w->frameGeometry().width() << "x"
                                                  << w->frameGeometry().height();
  // As large as the room allows, in the shape of the usual 1100x760.
  EXPECT_GT(w->width(), 600);
  EXPECT_NEAR(double(w->width()) / w->height(), 1100.0 / 760, 0.02);
}

TEST(WindowFitTest, AFrameIsPlacedFullyInsideTheAvailableArea) {
  struct Case {
    const char* what;
    QSize preferred;
    QRect area;
    QMargins deco;
    Qt::Alignment where;
    int inset;
    QRect client;
  };
  const Case cases[] = {
      {"room enough, centred", {1100, 760}, {0, 0, 1600, 1000}, {4, 32, 4, 4}, Qt::AlignCenter, 0,
       {250, 134, 1100, 760}},
      {"scale 2: shrunk to the room, same shape", {1100, 760}, {0, 0, 800, 500}, {4, 32, 4, 4}, Qt::AlignCenter, 0,
       {64, 32, 671, 464}},
      // Picture in picture in the bottom right: the title bar is part of the frame.
      {"corner, decorated", {480, 270}, {0, 0, 1280, 720}, {1, 38, 1, 1}, Qt::AlignRight | Qt::AlignBottom, 24,
       {775, 425, 480, 270}},
      {"corner, panel on the left", {480, 270}, {60, 0, 1220, 700}, {}, Qt::AlignRight | Qt::AlignBottom, 24,
       {776, 406, 480, 270}},
      {"corner, tiny screen", {480, 270}, {0, 0, 400, 300}, {2, 30, 2, 2}, Qt::AlignRight | Qt::AlignBottom, 24,
       {26, 79, 348, 195}},
  };
  for (const auto& c : cases) {
    const QRect r = windowfit::fitInside(c.preferred, c.area, c.deco, c.where, c.inset);
    EXPECT_EQ(r, c.client) << c.what << ": " << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
    EXPECT_TRUE(c.area.contains(r.marginsAdded(c.deco))) << c.what;
  }
}

}  // namespace

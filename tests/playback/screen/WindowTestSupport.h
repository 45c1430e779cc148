// Helpers of the player's window tests (run under Xvfb): one application per
// test binary, turning the event loop until something holds, and measuring
// screenshots by pixels.
#pragma once

#include <QApplication>
#include <QColor>
#include <QElapsedTimer>
#include <QImage>
#include <QRect>

#include <cstdio>
#include <functional>

namespace testsupport {

// One application for the whole binary (kept to the end of the process). Every
// GL surface shares, as in the application, so a video surface can move
// between windows.
inline QApplication& windowTestApplication(const char* name) {
  static int argc = 1;
  static char arg0[64] = {};
  static char* argv[] = {arg0, nullptr};
  static QApplication* app = [name] {
    std::snprintf(arg0, sizeof arg0, "%s", name);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    return new QApplication(argc, argv);
  }();
  return *app;
}

inline bool spin(const std::function<bool()>& pred, int ms) {
  QElapsedTimer t;
  t.start();
  while (!pred() && t.elapsed() < ms) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    // Outside exec() deferred deletes wait for an explicit turn.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return pred();
}

// Share of pixels in the rectangle that satisfy the test.
inline double share(const QImage& img, QRect r, const std::function<bool(QColor)>& f) {
  r = r.intersected(img.rect());
  int hits = 0, all = 0;
  for (int y = r.top(); y <= r.bottom(); y += 2)
    for (int x = r.left(); x <= r.right(); x += 2, ++all) hits += f(img.pixelColor(x, y)) ? 1 : 0;
  return all ? double(hits) / all : 0;
}

}  // namespace testsupport

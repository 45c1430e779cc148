// Helpers of the player's window tests (run under Xvfb): one application per
// test binary, turning the event loop until something holds, and measuring
// screenshots by pixels.
#pragma once

#include <QApplication>
#include <QColor>
#include <QElapsedTimer>
#include <QImage>
#include <QRect>
#include <QWidget>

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

// Turns the event loop until the predicate holds or `ms` milliseconds have
// passed (a bound for a machine at its slowest, never a pause: it returns as
// soon as the predicate holds).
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

// Handles what is already posted, deferred deletes included, without waiting.
inline void drainEvents() {
  for (int i = 0; i < 3; ++i) {
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents(QEventLoop::AllEvents);
  }
}

// Grabs `w` (or the rectangle `r` of it) until the picture passes `ok`, within
// `ms` milliseconds, and returns the last grab: a picture check waits for the
// picture it checks, however long the machine takes to draw it.
inline QImage grabUntil(QWidget* w, const std::function<bool(const QImage&)>& ok, int ms, QRect r = QRect()) {
  QImage img;
  spin(
      [&] {
        img = w->grab(r.isNull() ? QRect(QPoint(0, 0), QSize(-1, -1)) : r).toImage().convertToFormat(QImage::Format_RGB32);
        return ok(img);
      },
      ms);
  return img;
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

// F11, Escape and Ctrl+Q on the main window.
#include "app/shell/WindowKeys.h"

#include <QEvent>
#include <QKeySequence>
#include <QShortcut>
#include <QWidget>

// Binds three shortcuts to the window and keeps Escape's enabled only in full screen. F11 and
// Escape change the window state; eventFilter sees that change, whatever caused it, and switches
// Escape's shortcut to match.
WindowKeys::WindowKeys(QWidget* window, std::function<void()> quit) : QObject(window), window_(window) {
  auto* full = new QShortcut(QKeySequence(Qt::Key_F11), window);
  connect(full, &QShortcut::activated, this, [this] { toggleFullScreen(window_); });
  // Escape belongs to the page except in full screen, where it leads out.
  leave_ = new QShortcut(QKeySequence(Qt::Key_Escape), window);
  // The event filter reports only later changes, so the starting state is read here.
  leave_->setEnabled(window->windowState() & Qt::WindowFullScreen);
  connect(leave_, &QShortcut::activated, this, [this] {
    if (window_->windowState() & Qt::WindowFullScreen) toggleFullScreen(window_);
  });
  auto* quitKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), window);
  quitKey->setContext(Qt::ApplicationShortcut);
  connect(quitKey, &QShortcut::activated, this, [quit = std::move(quit)] {
    if (quit) quit();
  });
  window->installEventFilter(this);
}

void WindowKeys::toggleFullScreen(QWidget* window) {
  // XOR flips the full-screen bit alone, so a maximized window keeps its maximized bit and returns
  // to it on leaving.
  window->setWindowState(window->windowState() ^ Qt::WindowFullScreen);
}

bool WindowKeys::eventFilter(QObject* o, QEvent* e) {
  if (o == window_ && e->type() == QEvent::WindowStateChange)
    leave_->setEnabled(window_->windowState() & Qt::WindowFullScreen);
  // The base answers false, so the window still handles the event itself.
  return QObject::eventFilter(o, e);
}

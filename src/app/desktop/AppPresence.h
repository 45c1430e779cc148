// Follows the main window and the window system's application state and
// reports where the application stands on the desktop (AppState): the main
// window hidden or minimised is the background; a window that only lost the
// focus stays in front. Main thread; needs a QGuiApplication.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

#include "app/bridge/AppDelegate.h"

class AppPresence final : public QObject {
  Q_OBJECT
 public:
  // `changed` runs on every change of the state, and once at once.
  AppPresence(QWidget* window, std::function<void(AppState)> changed, QObject* parent = nullptr);

  AppState state() const { return state_; }
  // The state of the application with this main window now.
  static AppState stateOf(const QWidget* window);
  // Whether the application with this main window is in front (not the background).
  static bool inFront(const QWidget* window) { return stateOf(window) != AppState::background; }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  void update();
  QPointer<QWidget> window_;
  std::function<void(AppState)> changed_;
  AppState state_ = AppState::background;
};

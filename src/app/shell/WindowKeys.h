// The main window's own keys, wherever the focus is inside it (the script
// host's page included): F11 puts the window in full screen and takes it out
// again, Escape takes it out of full screen, Ctrl+Q quits. So no window state
// is ever left without a way out by keyboard. While the player shows, its own
// keys come first (its Escape also leaves full screen before it closes).
#pragma once

#include <QObject>

#include <functional>

class QShortcut;
class QWidget;

class WindowKeys final : public QObject {
  Q_OBJECT
 public:
  // `quit` runs on Ctrl+Q from any window of the application.
  WindowKeys(QWidget* window, std::function<void()> quit);

  // The window's full screen on or off (F11).
  static void toggleFullScreen(QWidget* window);

 protected:
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  QWidget* window_;
  QShortcut* leave_;
};

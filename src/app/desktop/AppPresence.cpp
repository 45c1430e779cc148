// The main window's show, hide and minimise events and the application state, reported as AppState.
#include "app/desktop/AppPresence.h"

#include <QEvent>
#include <QGuiApplication>

// Folds several Qt signals into one state: the window's show, hide and state-change events and the
// application's own state changes lead to update(), which works the state out afresh with
// stateOf() and reports it only when it differs from the last one. The constructor reports the
// starting state itself.
AppPresence::AppPresence(QWidget* window, std::function<void(AppState)> changed, QObject* parent)
    : QObject(parent), window_(window), changed_(std::move(changed)) {
  if (window) window->installEventFilter(this);
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this] { update(); });
  state_ = stateOf(window);
  if (changed_) changed_(state_);
}

AppState AppPresence::stateOf(const QWidget* window) {
  const auto app = QGuiApplication::applicationState();
  const bool hidden = app == Qt::ApplicationHidden || app == Qt::ApplicationSuspended;
  // No window, or one already destroyed, counts as shown, so the application state alone decides.
  const bool shown = !window || window->isVisible();
  const bool minimised = window && window->isMinimized();
  return desktopAppState(app == Qt::ApplicationActive, shown, minimised, hidden);
}

bool AppPresence::eventFilter(QObject* o, QEvent* e) {
  if (o == window_) {
    switch (e->type()) {
      case QEvent::Show:
      case QEvent::Hide:
      case QEvent::WindowStateChange:
        update();
        break;
      default:
        break;
    }
  }
  return QObject::eventFilter(o, e);
}

void AppPresence::update() {
  const AppState now = stateOf(window_);
  if (now == state_) return;
  state_ = now;
  if (changed_) changed_(state_);
}

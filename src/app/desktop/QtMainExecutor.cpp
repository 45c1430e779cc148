// Queued tasks and single-shot timers on Qt's event loop, armed and cancelled from any thread.
#include "app/desktop/QtMainExecutor.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

// Plain tasks become queued calls on the executor's thread, and each delayed task gets a QTimer of
// its own, which must be started and stopped on that thread. A delayed task asked for elsewhere
// waits in unarmed_ until arm() runs there, then stays in timers_ until it fires or is cancelled.
// mu_ guards both maps and the id counter.
QtMainExecutor::QtMainExecutor() = default;

QtMainExecutor::~QtMainExecutor() {
  std::lock_guard lock(mu_);
  for (auto& [id, timer] : timers_) timer->deleteLater();
  timers_.clear();
}

void QtMainExecutor::post(Task task) {
  QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
}

plat::MainExecutor::TimerId QtMainExecutor::postAfter(plat::Millis delay, Task task) {
  TimerId id;
  bool onMain = isMainThread();
  {
    std::lock_guard lock(mu_);
    id = nextId_++;
    // Entered before the arming is posted, so that a cancel() overtaking arm() finds an entry to
    // mark.
    if (!onMain) unarmed_[id] = false;
  }
  if (onMain)
    arm(id, delay, std::move(task));
  else
    post([this, id, delay, task = std::move(task)]() mutable { arm(id, delay, std::move(task)); });
  return id;
}

void QtMainExecutor::arm(TimerId id, plat::Millis delay, Task task) {
  std::lock_guard lock(mu_);
  if (auto it = unarmed_.find(id); it != unarmed_.end()) {
    bool cancelled = it->second;
    unarmed_.erase(it);
    if (cancelled) return;
  }
  auto* timer = new QTimer(this);
  timer->setSingleShot(true);
  timer->setTimerType(Qt::PreciseTimer);
  connect(timer, &QTimer::timeout, this, [this, id, timer, task = std::move(task)] {
    {
      // Released before task() runs: the task may call postAfter() or cancel(), which lock the
      // same non-recursive mutex.
      std::lock_guard lock(mu_);
      timers_.erase(id);
    }
    timer->deleteLater();
    task();
  });
  timers_[id] = timer;
  timer->start(static_cast<int>(std::max<long long>(0, delay.count())));
}

void QtMainExecutor::cancel(TimerId id) {
  std::lock_guard lock(mu_);
  auto it = timers_.find(id);
  if (it == timers_.end()) {
    if (auto u = unarmed_.find(id); u != unarmed_.end()) u->second = true;
    return;
  }
  QTimer* timer = it->second;
  timers_.erase(it);
  // Stopping must happen on the timer's thread.
  QMetaObject::invokeMethod(timer, [timer] {
    timer->stop();
    timer->deleteLater();
  }, isMainThread() ? Qt::DirectConnection : Qt::QueuedConnection);
}

bool QtMainExecutor::isMainThread() const { return QThread::currentThread() == thread(); }

// The main executor on Qt's event loop: tasks run on the thread that owns the
// QCoreApplication, in posting order; delayed tasks use single-shot timers.
#pragma once

#include <QObject>

#include <map>
#include <mutex>

#include "platform/Executor.h"

class QTimer;

class QtMainExecutor final : public QObject, public plat::MainExecutor {
 public:
  // Create on the main thread after the QCoreApplication.
  QtMainExecutor();
  ~QtMainExecutor() override;

  void post(Task task) override;
  TimerId postAfter(plat::Millis delay, Task task) override;
  void cancel(TimerId id) override;
  bool isMainThread() const override;
  const plat::Clock& clock() const override { return clock_; }

 private:
  void arm(TimerId id, plat::Millis delay, Task task);  // on the main thread
  plat::SystemClock clock_;
  std::mutex mu_;
  TimerId nextId_ = 1;
  std::map<TimerId, QTimer*> timers_;      // armed timers
  std::map<TimerId, bool> unarmed_;  // posted from another thread, not armed yet: cancelled?
};

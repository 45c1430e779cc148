// The main thread as the core sees it: a queue of tasks, some of them due later.
// The application runs it on Qt's event loop; tests run ManualExecutor, whose
// clock only moves when the test says so.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace plat {

using Millis = std::chrono::milliseconds;
using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// Steady time for intervals and deadlines, wall time for stored dates.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime now() const = 0;
  virtual WallTime wallNow() const = 0;
  // Seconds since the Unix epoch, with fractions.
  double wallSeconds() const;
};

class SystemClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }
};

class MainExecutor {
 public:
  using Task = std::function<void()>;
  using TimerId = std::uint64_t;  // 0 is never a valid id

  virtual ~MainExecutor() = default;
  // Runs the task on the main thread after every task posted before it.
  virtual void post(Task task) = 0;
  // Runs the task on the main thread once the delay has passed; cancel() before
  // then drops it.
  virtual TimerId postAfter(Millis delay, Task task) = 0;
  virtual void cancel(TimerId id) = 0;
  virtual bool isMainThread() const = 0;
  virtual const Clock& clock() const = 0;

  // The process-wide executor. Set once at start-up (app or test fixture).
  static MainExecutor& main();
  static void setMain(MainExecutor* executor);
  // The executor set now, or null.
  static MainExecutor* find();
};

// Deterministic executor for tests: tasks run only inside runPending()/advance(),
// on the calling thread, which counts as the main thread.
class ManualExecutor final : public MainExecutor, private Clock {
 public:
  ManualExecutor();
  void post(Task task) override;
  TimerId postAfter(Millis delay, Task task) override;
  void cancel(TimerId id) override;
  bool isMainThread() const override;
  const Clock& clock() const override { return *this; }

  // Runs queued tasks (including ones they post) until none is left. Returns the count.
  int runPending();
  // Moves the virtual clock forward, running each timer at its due time in order.
  void advance(Millis by);
  // Runs tasks, advancing time to the next timer while nothing else is queued,
  // until pred() holds or `limit` of virtual time has passed. Returns pred().
  bool runUntil(const std::function<bool()>& pred, Millis limit = Millis(60000));
  // Waits (really) for tasks posted from other threads, running them, until pred()
  // holds or the real-time limit passes. With jumpTimers, when nothing has been
  // posted for a few real milliseconds the clock jumps to the next timer and runs
  // it (retry delays in tests with worker threads). Returns pred().
  bool waitUntil(const std::function<bool()>& pred, Millis realLimit = Millis(20000),
                 bool jumpTimers = false);

  Millis elapsed() const;
  size_t pendingTimers() const;
  // How far ahead the earliest timer is due, or nothing when none is pending.
  std::optional<Millis> nextTimerDelay() const;

  SteadyTime now() const override;
  WallTime wallNow() const override;
  void setWallStart(WallTime t);

 private:
  bool runOneQueued();
  bool fireNextTimerIfDue(SteadyTime upTo);
  mutable std::mutex mu_;
  std::vector<Task> queue_;
  std::multimap<std::pair<SteadyTime, TimerId>, Task> timers_;
  std::map<TimerId, SteadyTime> timerDue_;
  TimerId nextId_ = 1;
  SteadyTime start_;
  SteadyTime now_;
  WallTime wallStart_;
  std::thread::id mainId_;
};

}  // namespace plat

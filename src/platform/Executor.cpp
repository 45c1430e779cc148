// The installed main executor, and ManualExecutor's queue, timers and virtual clock for tests.
#include "platform/Executor.h"

#include <atomic>
#include <condition_variable>
#include <stdexcept>

namespace plat {

// Holds the process-wide executor pointer and a test executor that runs tasks on the calling
// thread under virtual time. post() fills queue_ and postAfter() fills timers_; the run and wait
// methods empty them through runOneQueued() and fireNextTimerIfDue(). These move a task out under
// mu_ and call it unlocked, since the mutex is not recursive and a task may post or cancel. Queued
// tasks run before the next timer is looked at.
double Clock::wallSeconds() const {
  return std::chrono::duration<double>(wallNow().time_since_epoch()).count();
}

namespace {
std::atomic<MainExecutor*> gMain{nullptr};
// Wakes ManualExecutor::waitUntil when another thread posts.
std::condition_variable gPosted;
}  // namespace

MainExecutor& MainExecutor::main() {
  MainExecutor* m = gMain.load();
  if (!m) throw std::logic_error("main executor not set");
  return *m;
}

void MainExecutor::setMain(MainExecutor* executor) { gMain.store(executor); }

MainExecutor* MainExecutor::find() { return gMain.load(); }

ManualExecutor::ManualExecutor()
    : start_(std::chrono::steady_clock::now()),
      now_(start_),
      wallStart_(std::chrono::system_clock::now()),
      mainId_(std::this_thread::get_id()) {}

void ManualExecutor::post(Task task) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
  }
  gPosted.notify_all();
}

MainExecutor::TimerId ManualExecutor::postAfter(Millis delay, Task task) {
  std::lock_guard lock(mu_);
  TimerId id = nextId_++;
  // A negative delay counts as zero, so no timer is due before the current virtual time.
  SteadyTime due = now_ + std::max(delay, Millis(0));
  // The key sorts by due time, then by id, so timers due at the same moment fire in the order they
  // were posted.
  timers_.emplace(std::make_pair(due, id), std::move(task));
  timerDue_[id] = due;
  return id;
}

void ManualExecutor::cancel(TimerId id) {
  std::lock_guard lock(mu_);
  // timerDue_ supplies the due time needed to build the key in timers_. A timer that has fired is
  // in neither map, so cancelling it does nothing.
  auto it = timerDue_.find(id);
  if (it == timerDue_.end()) return;
  timers_.erase(std::make_pair(it->second, id));
  timerDue_.erase(it);
}

bool ManualExecutor::isMainThread() const {
  std::lock_guard lock(mu_);
  return std::this_thread::get_id() == mainId_;
}

bool ManualExecutor::runOneQueued() {
  Task task;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return false;
    task = std::move(queue_.front());
    queue_.erase(queue_.begin());
  }
  task();
  return true;
}

bool ManualExecutor::fireNextTimerIfDue(SteadyTime upTo) {
  Task task;
  {
    std::lock_guard lock(mu_);
    if (timers_.empty()) return false;
    auto it = timers_.begin();
    if (it->first.first > upTo) return false;
    // The clock steps to the due time before the task runs, so a delay the task posts counts from
    // there. It does not step back for an overdue timer.
    if (it->first.first > now_) now_ = it->first.first;
    task = std::move(it->second);
    timerDue_.erase(it->first.second);
    timers_.erase(it);
  }
  task();
  return true;
}

int ManualExecutor::runPending() {
  int n = 0;
  while (runOneQueued()) ++n;
  return n;
}

void ManualExecutor::advance(Millis by) {
  SteadyTime target;
  {
    std::lock_guard lock(mu_);
    // Fixed before anything runs, as firing timers moves now_. From 0 with timers at 100 and 250,
    // advance(200) fires the first at 100; if that posts one 50 later, it fires at 150. The clock
    // ends at 200 and the last timer waits.
    target = now_ + by;
  }
  for (;;) {
    runPending();
    if (!fireNextTimerIfDue(target)) break;
  }
  runPending();
  std::lock_guard lock(mu_);
  if (now_ < target) now_ = target;
}

bool ManualExecutor::runUntil(const std::function<bool()>& pred, Millis limit) {
  SteadyTime deadline;
  {
    std::lock_guard lock(mu_);
    deadline = now_ + limit;
  }
  for (;;) {
    runPending();
    if (pred()) return true;
    // Unlike advance(), the clock stays at the last timer fired when none is left within the
    // limit.
    if (!fireNextTimerIfDue(deadline)) break;
  }
  runPending();
  return pred();
}

bool ManualExecutor::waitUntil(const std::function<bool()>& pred, Millis realLimit,
                               bool jumpTimers) {
  auto deadline = std::chrono::steady_clock::now() + realLimit;
  for (;;) {
    runPending();
    if (pred()) return true;
    if (fireNextTimerIfDue(now())) continue;
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    bool posted;
    {
      std::unique_lock lock(mu_);
      // The wait is at most 10 real milliseconds, so pred() is tested again even when it changes
      // without a post.
      posted = gPosted.wait_for(lock, Millis(10), [&] { return !queue_.empty(); });
    }
    // The maximum time makes the earliest timer count as due, however far ahead. Only one fires
    // per turn, so the tasks it posts run before the next jump.
    if (!posted && jumpTimers) fireNextTimerIfDue(SteadyTime::max());
  }
}

Millis ManualExecutor::elapsed() const {
  std::lock_guard lock(mu_);
  return std::chrono::duration_cast<Millis>(now_ - start_);
}

size_t ManualExecutor::pendingTimers() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

std::optional<Millis> ManualExecutor::nextTimerDelay() const {
  std::lock_guard lock(mu_);
  if (timers_.empty()) return std::nullopt;
  return std::chrono::duration_cast<Millis>(timers_.begin()->first.first - now_);
}

SteadyTime ManualExecutor::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

WallTime ManualExecutor::wallNow() const {
  std::lock_guard lock(mu_);
  // Wall time moves with the virtual clock, so setWallStart() shifts it without touching timers.
  return wallStart_ + std::chrono::duration_cast<WallTime::duration>(now_ - start_);
}

void ManualExecutor::setWallStart(WallTime t) {
  std::lock_guard lock(mu_);
  wallStart_ = t;
}

}  // namespace plat

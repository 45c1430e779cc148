// A late request cancelled and reported as TimedOut, for blocking and posted sends; clock waits.
#include "platform/HttpWait.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace plat {

namespace {

// One request's deadline: the timer cancels the transfer and marks it late, so
// the Cancelled answer that follows reads as TimedOut. Whichever of the
// deadline and a stop request ends the request first is the one its answer
// reports, whatever the other does after.
struct Deadline {
  enum End { none, late, stopped };
  std::atomic<int> endedBy{none};
  std::atomic<HttpSession::TaskId> task{0};
  MainExecutor::TimerId timer = 0;
  // True when `why` is the first end.
  bool end(End why) {
    int first = none;
    return endedBy.compare_exchange_strong(first, why);
  }
};

void markLate(HttpResponse& r, const Deadline& d) {
  if (d.endedBy == Deadline::late && r.error && r.error->code == HttpErrorCode::Cancelled)
    r.error = HttpError{HttpErrorCode::TimedOut, "timed out"};
}

}  // namespace

HttpResponse fetchWithin(HttpSession& session, MainExecutor& main, HttpRequest request, Millis deadline,
                         std::stop_token stop) {
  if (stop.stop_requested()) {
    HttpResponse r;
    r.error = HttpError{HttpErrorCode::Cancelled, "cancelled"};
    return r;
  }
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<HttpResponse> response;
  };
  auto waiter = std::make_shared<Waiter>();
  auto d = std::make_shared<Deadline>();
  const auto id = session.start(std::move(request), [waiter](HttpResponse r) {
    std::lock_guard lock(waiter->mu);
    waiter->response = std::move(r);
    waiter->cv.notify_all();
  });
  d->timer = main.postAfter(deadline, [d, &session, id] {
    if (d->end(Deadline::late)) session.cancel(id);
  });
  {
    std::stop_callback onStop(stop, [d, &session, id] {
      if (d->end(Deadline::stopped)) session.cancel(id);
    });
    std::unique_lock lock(waiter->mu);
    waiter->cv.wait(lock, [&] { return waiter->response.has_value(); });
  }
  main.cancel(d->timer);
  HttpResponse r = std::move(*waiter->response);
  markLate(r, *d);
  return r;
}

void startWithin(HttpSession& session, MainExecutor& main, HttpRequest request, Millis deadline,
                 std::function<void(HttpResponse)> done) {
  auto d = std::make_shared<Deadline>();
  // The timer is armed before the transfer starts, so a completion can always
  // withdraw it; it only cancels once the task id is known.
  d->timer = main.postAfter(deadline, [d, &session] {
    d->end(Deadline::late);
    if (auto id = d->task.load()) session.cancel(id);
  });
  MainExecutor* exec = &main;
  d->task = session.start(std::move(request), [d, exec, done = std::move(done)](HttpResponse r) mutable {
    exec->cancel(d->timer);
    markLate(r, *d);
    exec->post([done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
  });
  // A deadline that fired before the id was stored still ends the transfer.
  if (d->endedBy == Deadline::late) session.cancel(d->task);
}

bool waitOnClock(MainExecutor& main, Millis delay, std::stop_token stop) {
  struct Flag {
    std::mutex mu;
    std::condition_variable_any cv;
    bool fired = false;
  };
  auto flag = std::make_shared<Flag>();
  const auto timer = main.postAfter(delay, [flag] {
    std::lock_guard lock(flag->mu);
    flag->fired = true;
    flag->cv.notify_all();
  });
  std::unique_lock lock(flag->mu);
  flag->cv.wait(lock, stop, [&] { return flag->fired; });
  if (!flag->fired) main.cancel(timer);
  return flag->fired;
}

}  // namespace plat

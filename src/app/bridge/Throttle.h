// Throttles a stream of "something changed" signals on the main executor: the
// first signal after a quiet interval fires at once; later ones within the
// interval collapse into one firing at the interval's end, so the receiver
// always sees the newest state and at most one firing per interval.
#pragma once

#include <functional>
#include <optional>

#include "platform/Deadline.h"
#include "platform/Executor.h"

namespace bridge {

class LatestThrottle {
 public:
  LatestThrottle(plat::MainExecutor& exec, plat::Millis interval, std::function<void()> fire)
      : exec_(exec), interval_(interval), fire_(std::move(fire)) {}
  ~LatestThrottle() {
    if (timer_) exec_.cancel(timer_);
  }
  LatestThrottle(const LatestThrottle&) = delete;
  LatestThrottle& operator=(const LatestThrottle&) = delete;

  // Main thread only.
  void push() {
    if (timer_) return;  // a firing is already due; it will carry the newest state
    auto now = exec_.clock().now();
    if (!last_ || now - *last_ >= interval_) {
      last_ = now;
      fire_();
      return;
    }
    timer_ = exec_.postAfter(plat::millisUntil(*last_ + interval_, now), [this] {
      timer_ = 0;
      last_ = exec_.clock().now();
      fire_();
    });
  }

 private:
  plat::MainExecutor& exec_;
  plat::Millis interval_;
  std::function<void()> fire_;
  std::optional<plat::SteadyTime> last_;
  plat::MainExecutor::TimerId timer_ = 0;
};

}  // namespace bridge

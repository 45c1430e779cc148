// Waits bounded by a deadline on the steady clock, for poll(), timers and the
// like that count whole milliseconds.
#pragma once

#include <algorithm>
#include <chrono>
#include <limits>

namespace plat {

// What is left from `now` until `deadline`, in whole milliseconds rounded up,
// so that a wait of that length never ends before the deadline: 0 once it has
// passed, and at most `cap` (a wait that wakes now and then for something
// else). The waiter looks at the clock again when it wakes; the deadline, not
// the length of the wait, says whether time ran out.
inline std::chrono::milliseconds millisUntil(
    std::chrono::steady_clock::time_point deadline, std::chrono::steady_clock::time_point now,
    std::chrono::milliseconds cap = std::chrono::milliseconds(std::numeric_limits<int>::max())) {
  if (now >= deadline) return std::chrono::milliseconds(0);
  return std::min(std::chrono::ceil<std::chrono::milliseconds>(deadline - now), cap);
}

}  // namespace plat

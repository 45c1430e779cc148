// Holds requests in a fake server (or any other step of a test, such as
// flushes) until the test lets them go: a number at a time, the ones of a
// given name, or all. Records the names in the order they arrived and how
// many waited at once.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "FakeHttpServer.h"

namespace testsupport {

class RequestGate {
 public:
  // In a handler: waits, then answers `answer`.
  FakeResponse pass(const FakeRequest& req, FakeResponse answer) {
    enter(req.path);
    return answer;
  }
  void enter(const std::string& arrival) {
    std::unique_lock lock(mu_);
    ++inside_;
    arrivals_.push_back(arrival);
    peak_ = std::max(peak_, inside_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_ > 0 || openAll_ || opened_.count(arrival) > 0; });
    if (!openAll_ && opened_.count(arrival) == 0) --open_;
    --inside_;
  }
  // Lets `n` more go, whichever they are.
  void release(int n) {
    std::lock_guard lock(mu_);
    open_ += n;
    cv_.notify_all();
  }
  // Lets the arrivals of this name go (those waiting and those to come).
  void open(const std::string& arrival) {
    std::lock_guard lock(mu_);
    opened_.insert(arrival);
    cv_.notify_all();
  }
  void openAll() {
    std::lock_guard lock(mu_);
    openAll_ = true;
    cv_.notify_all();
  }
  int inside() {
    std::lock_guard lock(mu_);
    return inside_;
  }
  int peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }
  std::vector<std::string> arrivals() {
    std::lock_guard lock(mu_);
    return arrivals_;
  }
  ~RequestGate() { openAll(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0, peak_ = 0, open_ = 0;
  bool openAll_ = false;
  std::set<std::string> opened_;
  std::vector<std::string> arrivals_;
};

}  // namespace testsupport

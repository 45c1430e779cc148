// A live observation (of a notification, a published value, a port): it lasts
// as long as the handle, and ends when the handle is reset, assigned over or
// destroyed. The one handle type of the application; whoever hands one out
// gives it the function that ends the observation (run at most once).
#pragma once

#include <functional>
#include <utility>

namespace plat {

class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& o) noexcept : cancel_(std::exchange(o.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      reset();
      cancel_ = std::exchange(o.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }

  // Ends the observation now (nothing when it already ended).
  void reset() {
    if (auto c = std::exchange(cancel_, nullptr)) c();
  }
  void cancel() { reset(); }
  // True while the observation lasts.
  explicit operator bool() const { return static_cast<bool>(cancel_); }

 private:
  std::function<void()> cancel_;
};

}  // namespace plat

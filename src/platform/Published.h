// A value that observers watch: a new subscriber gets the current value at once,
// then every change. Used on the main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/Subscription.h"

namespace plat {

template <typename T>
class Published {
 public:
  using Handler = std::function<void(const T&)>;

 private:
  // Declared before the subscription type that names it (clang needs it complete there).
  struct Handlers {
    std::map<std::uint64_t, Handler> handlers;
    std::uint64_t next = 1;
  };

 public:

  // The observation lasts as long as this handle.
  using Subscription = plat::Subscription;

  Published() = default;
  explicit Published(T initial) : value_(std::move(initial)) {}

  const T& get() const { return value_; }
  const T& operator*() const { return value_; }
  const T* operator->() const { return &value_; }

  void set(T v) {
    value_ = std::move(v);
    notify();
  }
  // Changes the value in place, then tells the observers once.
  template <typename F>
  void modify(F&& f) {
    f(value_);
    notify();
  }

  [[nodiscard]] Subscription subscribe(Handler h) {
    std::uint64_t id = handlers_->next++;
    handlers_->handlers.emplace(id, h);
    h(value_);
    std::weak_ptr<Handlers> weak = handlers_;
    return Subscription([weak, id] {
      if (auto o = weak.lock()) o->handlers.erase(id);
    });
  }

 private:
  void notify() {
    // A handler may cancel subscriptions: walk a copy of the ids.
    auto keep = handlers_;
    std::vector<std::uint64_t> ids;
    for (auto& [id, h] : keep->handlers) ids.push_back(id);
    for (auto id : ids) {
      auto it = keep->handlers.find(id);
      if (it != keep->handlers.end()) {
        auto h = it->second;
        h(value_);
      }
    }
  }
  T value_{};
  std::shared_ptr<Handlers> handlers_ = std::make_shared<Handlers>();
};

}  // namespace plat

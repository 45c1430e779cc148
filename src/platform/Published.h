// A value that observers watch: a new subscriber gets the current value at once,
// then every change. Used on the main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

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

  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& o) noexcept {
      cancel();
      owner_ = std::move(o.owner_);
      id_ = o.id_;
      o.id_ = 0;
      return *this;
    }
    ~Subscription() { cancel(); }
    void cancel() {
      if (auto o = owner_.lock()) o->handlers.erase(id_);
      owner_.reset();
      id_ = 0;
    }
    explicit operator bool() const { return id_ != 0; }

   private:
    friend class Published;
    Subscription(std::weak_ptr<typename Published::Handlers> o, std::uint64_t id)
        : owner_(std::move(o)), id_(id) {}
    std::weak_ptr<typename Published::Handlers> owner_;
    std::uint64_t id_ = 0;
  };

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
    return Subscription(handlers_, id);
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

// The one instance of a service that its owner made, for the few callers that
// reach the service through its class (`NotificationCenter::shared()` and the
// like). Nothing here creates anything: the owner (the application's
// composition root, or a test's environment) builds the instance, installs it
// with an InstallScope and removes it before destroying it. Asking while none
// is installed is a programming error: the process stops and names the service.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace plat {

template <typename T>
class Installed {
 public:
  // The installed instance; stops the process when there is none.
  static T& get() {
    T* p = slot().load(std::memory_order_acquire);
    if (!p) missing();
    return *p;
  }
  // The installed instance, or null.
  static T* find() { return slot().load(std::memory_order_acquire); }

 private:
  template <typename>
  friend class InstallScope;
  static std::atomic<T*>& slot() {
    static std::atomic<T*> instance{nullptr};  // a pointer only; never owns
    return instance;
  }
  [[noreturn]] static void missing() {
    std::fprintf(stderr, "trovane: %s used before its owner installed it\n", T::kServiceName);
    std::abort();
  }
};

// Installs `instance` for its own lifetime and puts back what was installed
// before (so nested owners, e.g. a test inside a test environment, unwind in order).
template <typename T>
class InstallScope {
 public:
  explicit InstallScope(T& instance)
      : instance_(&instance), previous_(Installed<T>::slot().exchange(&instance)) {}
  ~InstallScope() {
    T* expected = instance_;
    Installed<T>::slot().compare_exchange_strong(expected, previous_);
  }
  InstallScope(const InstallScope&) = delete;
  InstallScope& operator=(const InstallScope&) = delete;

 private:
  T* instance_;
  T* previous_;
};

}  // namespace plat

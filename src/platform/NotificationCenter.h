// Named notifications, posted from any thread and delivered to observers on the
// main executor. An observer lives as long as its token.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/Subscription.h"

namespace plat {

class NotificationCenter {
 public:
  using Handler = std::function<void(const nlohmann::json& info)>;

  // An observer lives as long as its token.
  using Token = Subscription;

  NotificationCenter();
  // The centre its owner installed (the composition root's; a test environment's).
  static NotificationCenter& shared();
  static constexpr const char* kServiceName = "the notification centre";

  [[nodiscard]] Token observe(const std::string& name, Handler handler);
  // Delivery to each observer is posted to the main executor; an observer
  // removed before its turn is skipped.
  void post(const std::string& name, const nlohmann::json& info = nullptr);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Notification names shared by several subsystems.
inline constexpr const char* kPlaybackChanged = "QVPlaybackChanged";
inline constexpr const char* kSubsChanged = "QVSubsChanged";
inline constexpr const char* kDidEnterBackground = "appDidEnterBackground";
inline constexpr const char* kWillEnterForeground = "appWillEnterForeground";
inline constexpr const char* kDidBecomeActive = "appDidBecomeActive";
inline constexpr const char* kWillResignActive = "appWillResignActive";

}  // namespace plat

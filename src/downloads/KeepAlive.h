// Keeps downloads going while the desktop would otherwise suspend or idle:
// a sleep inhibitor held while any item is queued, probing or downloading.
// The inhibitor itself is a backend (D-Bus in the application, a fake in tests).
// Main thread only.
#pragma once

#include <string>

#include "downloads/DownloadSeams.h"

class KeepAlive final {
 public:
  explicit KeepAlive(SleepInhibitor* backend = nullptr) : backend_(backend) {}
  ~KeepAlive() { stop(); }
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;

  // Replaces the backend; a held inhibitor is released through the old one first.
  void setBackend(SleepInhibitor* backend);

  // Takes the inhibitor unless it is held; a failure is dropped and the next
  // start() tries again.
  void start();
  // Releases the inhibitor when it is held; nothing otherwise.
  void stop();
  // True while the inhibitor is held.
  bool isRunning() const { return held_; }

  static constexpr const char* kReason = "Downloading videos";

 private:
  SleepInhibitor* backend_ = nullptr;
  bool held_ = false;
};

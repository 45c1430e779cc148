// The sleep inhibitor held and released through the backend, which can change while held.
#include "downloads/KeepAlive.h"

void KeepAlive::setBackend(SleepInhibitor* backend) {
  if (backend == backend_) return;
  bool wasHeld = held_;
  stop();
  backend_ = backend;
  if (wasHeld) start();
}

void KeepAlive::start() {
  if (held_ || !backend_) return;
  held_ = backend_->hold(kReason);
}

void KeepAlive::stop() {
  if (!held_) return;
  held_ = false;
  if (backend_) backend_->release();
}

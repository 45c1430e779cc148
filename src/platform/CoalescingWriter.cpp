// The writer thread: the newest waiting snapshot replaces older ones and is written atomically.
#include "platform/CoalescingWriter.h"

#include <cerrno>

#include "platform/Files.h"

namespace plat {

// Writes snapshots of one file, on a thread of its own or, without async, inside submit.
// submitLazy() puts the maker in pending_ and wakes loop(), which takes it out under mu_ and calls
// write() unlocked, so callers can submit during a slow write. The destructor sets stop_ and
// joins.
CoalescingWriter::CoalescingWriter(std::filesystem::path file, Options options)
    : file_(std::move(file)), options_(std::move(options)) {
  if (options_.async) thread_ = std::thread([this] { loop(); });
}

CoalescingWriter::~CoalescingWriter() {
  if (!options_.async) return;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void CoalescingWriter::submit(std::string bytes, bool syncFolder) {
  submitLazy([bytes = std::move(bytes)]() mutable { return std::move(bytes); }, syncFolder);
}

void CoalescingWriter::submitLazy(std::function<std::string()> make, bool syncFolder) {
  if (!options_.async) {
    write(make, syncFolder);
    return;
  }
  {
    std::lock_guard lk(mu_);
    // A waiting snapshot's ask for a folder sync passes to its replacement; with none waiting, the
    // old flag is stale and ignored.
    pendingSyncFolder_ = syncFolder || (pending_ && pendingSyncFolder_);
    pending_ = std::move(make);
  }
  wake_.notify_all();
}

void CoalescingWriter::flush() {
  if (!options_.async) return;
  std::unique_lock lk(mu_);
  idle_.wait(lk, [&] { return !pending_ && !busy_; });
}

void CoalescingWriter::write(const Snapshot& snapshot, bool syncFolder) {
  const std::string bytes = snapshot();
  if (options_.makeParents) makeDirs(file_.parent_path());
  errno = 0;
  if (!writeAtomic(file_, bytes, options_.mode, syncFolder) && options_.onError) options_.onError(errno);
}

void CoalescingWriter::loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    wake_.wait(lk, [&] { return stop_ || pending_; });
    // Tested instead of stop_, so a snapshot still waiting at shutdown is written first.
    if (!pending_) return;  // stopping with nothing left
    Snapshot snapshot = std::move(*pending_);
    const bool syncFolder = pendingSyncFolder_;
    pending_.reset();
    // Set before unlocking: pending_ is already empty, and flush() would otherwise return
    // mid-write.
    busy_ = true;
    lk.unlock();
    write(snapshot, syncFolder);
    lk.lock();
    busy_ = false;
    idle_.notify_all();
  }
}

}  // namespace plat

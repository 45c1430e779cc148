// Keeps one file up to date from a stream of snapshots without making the
// caller wait for the disk: each snapshot replaces the one still waiting (the
// newest wins, so the file only ever moves forward), and a writer thread of
// its own writes it atomically (temporary file, fsync, rename, folder fsync).
// The destructor writes what is still waiting, then joins the thread.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace plat {

class CoalescingWriter {
 public:
  struct Options {
    unsigned mode = 0600;
    // Creates the file's folder (with its parents) before each write.
    bool makeParents = false;
    // False: every submit writes at once on the caller's thread (no thread).
    bool async = true;
    // Called on the writing thread with errno when a write fails. Empty: dropped.
    std::function<void(int error)> onError;
  };

  CoalescingWriter(std::filesystem::path file, Options options);
  explicit CoalescingWriter(std::filesystem::path file) : CoalescingWriter(std::move(file), Options{}) {}
  ~CoalescingWriter();
  CoalescingWriter(const CoalescingWriter&) = delete;
  CoalescingWriter& operator=(const CoalescingWriter&) = delete;

  // Hands over the bytes to write. `syncFolder` false: the new file need not
  // outlive a crash (the one before would do), so the folder is not flushed
  // after the rename; a waiting snapshot that asked for it keeps the ask.
  void submit(std::string bytes, bool syncFolder = true);
  // Hands over a maker of the bytes, called on the writer thread (without the
  // writer's lock) just before the write; a later submit replaces it unmade.
  // Lets a caller mark its state changed without serialising it each time.
  void submitLazy(std::function<std::string()> make, bool syncFolder = true);
  // Waits until everything submitted so far is on disk (or has failed).
  void flush();

  const std::filesystem::path& file() const { return file_; }

 private:
  using Snapshot = std::function<std::string()>;
  void write(const Snapshot& snapshot, bool syncFolder);
  void loop();

  std::filesystem::path file_;
  Options options_;
  std::mutex mu_;
  std::condition_variable wake_, idle_;
  std::optional<Snapshot> pending_;
  bool pendingSyncFolder_ = false;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace plat

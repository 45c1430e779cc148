// The loopback server's way to the download store's files: which files of an
// item folder may be served (the served-files port's answer, kept until the
// folder's watched file changes) and opening them beneath the root without
// following any link. Used by the server thread; only setServedFiles comes
// from other threads.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "playback/server/LocalServer.h"

namespace localserver {

// An open file descriptor, closed when it goes.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  explicit operator bool() const { return fd >= 0; }
};

class ItemFiles {
 public:
  // `root` empty: plat::downloadRoot(), looked up at the first request.
  ItemFiles(std::filesystem::path root, LocalServer::ServedFilesFn servedFiles)
      : configuredRoot_(std::move(root)), servedFn_(std::move(servedFiles)) {}

  // Replaces the served-files port; lists asked for earlier are forgotten. Any thread.
  void setServedFiles(LocalServer::ServedFilesFn servedFiles);

  // Whether `file` is among the served files of the item folder `folder`. The
  // list is asked for once and kept until its watched file changes.
  bool isServed(const std::string& folder, const std::string& file);

  // Opens <root>/<folder>/<file> without following any symbolic link below the
  // root (nor magic links); only regular files. Sets `size`.
  Fd open(const std::string& folder, const std::string& file, std::int64_t& size);

 private:
  // What identifies one version of a file: a replaced or rewritten file differs.
  struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    bool operator==(const FileStamp& o) const {
      return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
             mtime.tv_nsec == o.mtime.tv_nsec;
    }
  };

  // The served files of one item folder, as last answered.
  struct ServedEntry {
    std::unordered_set<std::string> names;
    std::string watch;
    FileStamp stamp;
  };

  const std::filesystem::path& servedRoot();
  // The identity of <root>/<folder>/<name> (never through a link), or nothing.
  std::optional<FileStamp> stampOf(const std::string& folder, const std::string& name);
  Fd openBeneath(int dir, const std::string& folder, const std::string& file, const std::string& rel, int& err);

  std::filesystem::path configuredRoot_;
  std::unordered_map<std::string, ServedEntry> served_;
  std::string lastWatch_;  // the watched file named by the last served-files answer
  std::filesystem::path root_;
  bool rootResolved_ = false;
  Fd rootFd_;
  bool haveOpenat2_ = true;

  // The served-files port; replaced from any thread.
  std::mutex servedMu_;
  LocalServer::ServedFilesFn servedFn_;
  bool servedFnChanged_ = false;
};

}  // namespace localserver

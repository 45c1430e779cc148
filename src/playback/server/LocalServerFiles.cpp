// The loopback server's served-files lists and its opening of item files beneath the root, never through a link.
#include "playback/server/LocalServerFiles.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>

#include "platform/Shared.h"

namespace localserver {

namespace {

constexpr size_t kServedCacheCap = 64;  // item folders whose served files are kept

// O_NONBLOCK: a FIFO planted in the folder must not hang the server.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

}  // namespace

void ItemFiles::setServedFiles(LocalServer::ServedFilesFn servedFiles) {
  std::lock_guard<std::mutex> lk(servedMu_);
  servedFn_ = std::move(servedFiles);
  servedFnChanged_ = true;
}

const std::filesystem::path& ItemFiles::servedRoot() {
  if (!rootResolved_) {
    root_ = configuredRoot_.empty() ? plat::downloadRoot() : configuredRoot_;
    rootResolved_ = true;
  }
  return root_;
}

Fd ItemFiles::open(const std::string& folder, const std::string& file, std::int64_t& size) {
  const std::string rel = folder + "/" + file;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!rootFd_) rootFd_ = Fd(::open(servedRoot().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd_) return {};
    int err = 0;
    Fd fd = openBeneath(rootFd_.fd, folder, file, rel, err);
    if (!fd) {
      // The root folder may have been removed and made again since it was
      // opened: look it up afresh once.
      if (err == ENOENT && attempt == 0) {
        rootFd_.reset();
        continue;
      }
      return {};
    }
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
    size = st.st_size;
    return fd;
  }
  return {};
}

std::optional<ItemFiles::FileStamp> ItemFiles::stampOf(const std::string& folder, const std::string& name) {
  if (name.empty() || !rootFd_) return std::nullopt;
  struct stat st {};
  const std::string rel = folder + "/" + name;
  if (::fstatat(rootFd_.fd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

bool ItemFiles::isServed(const std::string& folder, const std::string& file) {
  LocalServer::ServedFilesFn fn;
  {
    std::lock_guard<std::mutex> lk(servedMu_);
    if (servedFnChanged_) {
      served_.clear();
      lastWatch_.clear();
      servedFnChanged_ = false;
    }
    fn = servedFn_;
  }
  if (!fn) return false;
  if (!rootFd_) rootFd_ = Fd(::open(servedRoot().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (auto it = served_.find(folder); it != served_.end()) {
    const auto now = stampOf(folder, it->second.watch);
    if (now && *now == it->second.stamp) return it->second.names.count(file) > 0;
    served_.erase(it);
  }
  // Stamp before and after asking: a list read while its file changed is used
  // once but not kept. The watched name is known from earlier answers.
  const auto before = stampOf(folder, lastWatch_);
  const std::optional<LocalServer::ServedFiles> answer = fn(folder);
  if (!answer) return false;
  const bool found = std::find(answer->names.begin(), answer->names.end(), file) != answer->names.end();
  const auto after = stampOf(folder, answer->watch);
  const bool steady = before && after && answer->watch == lastWatch_ && *before == *after;
  lastWatch_ = answer->watch;
  if (steady) {
    if (served_.size() >= kServedCacheCap) served_.clear();
    ServedEntry& e = served_[folder];
    e.names = std::unordered_set<std::string>(answer->names.begin(), answer->names.end());
    e.watch = answer->watch;
    e.stamp = *after;
  }
  return found;
}

Fd ItemFiles::openBeneath(int dir, const std::string& folder, const std::string& file, const std::string& rel,
                          int& err) {
  if (haveOpenat2_) {
    open_how how{};
    how.flags = kFileFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long r = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
    if (r >= 0) return Fd(int(r));
    err = errno;
    if (err != ENOSYS && err != EPERM) return {};
    haveOpenat2_ = false;  // older kernel or a sandbox that filters it
  }
  Fd d(::openat(dir, folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d) {
    err = errno;
    return {};
  }
  Fd fd(::openat(d.fd, file.c_str(), kFileFlags));
  if (!fd) err = errno;
  return fd;
}

}  // namespace localserver

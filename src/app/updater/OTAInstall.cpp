// Download and install of an over-the-air script bundle.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "app/updater/OTA.h"
#include "app/updater/OTAInternal.h"
#include "platform/Files.h"
#include "platform/Url.h"

namespace OTA {

namespace {

constexpr auto kReportGap = std::chrono::milliseconds(80);

Error otaError(Code code, std::string message) { return Error{kDomain, code, std::move(message)}; }

Error fileError(int err, const std::string& what, const fs::path& path) {
  return Error{kFileDomain, err, what + " " + path.string() + ": " + std::strerror(err)};
}

Error fileError(const std::error_code& ec, const std::string& what, const fs::path& path) {
  return Error{kFileDomain, ec.value(), what + " " + path.string() + ": " + ec.message()};
}

Error transferError(const plat::HttpError& e) {
  return Error{kHttpDomain, static_cast<int>(e.code), e.message};
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool isHttpURL(std::string_view url) { return plat::parsesAsUrl(url) && plat::isHttpUrl(url); }

// The clock that thins progress reports: the main executor's, so tests control it.
const plat::Clock& progressClock() {
  static const plat::SystemClock system;
  try {
    return plat::MainExecutor::main().clock();
  } catch (const std::logic_error&) {
    return system;
  }
}

// What becomes of one listed asset.
struct PlannedAsset {
  std::string path;                 // as the script side named it (for messages)
  std::string url;
  std::optional<std::string> sha256;
  std::vector<std::string> parts;   // path components inside the version folder
};

// Splits an asset path into folder components. Nothing when the path is
// absolute, holds a NUL byte, a "." or ".." component, no component at all, or
// names the bundle file itself.
std::optional<std::vector<std::string>> assetParts(const std::string& path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  if (path.find('\0') != std::string::npos) return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(start, slash - start);
    if (part == "." || part == "..") return std::nullopt;
    if (!part.empty()) parts.push_back(std::move(part));
    start = slash + 1;
  }
  if (parts.empty()) return std::nullopt;
  if (parts.size() == 1 && parts[0] == "main.jsbundle") return std::nullopt;
  return parts;
}

// Writes the bytes at root/parts..., creating folders as needed, without ever
// following a symbolic link: a link anywhere on the way refuses the write. The
// file is replaced atomically.
std::optional<Error> writeInside(const fs::path& root, const PlannedAsset& a, std::string_view bytes) {
  int dfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fileError(errno, "cannot open", root);
  auto closeDir = [&dfd] {
    if (dfd >= 0) ::close(dfd);
    dfd = -1;
  };
  fs::path where = root;
  for (size_t i = 0; i + 1 < a.parts.size(); ++i) {
    const std::string& name = a.parts[i];
    where /= name;
    if (::mkdirat(dfd, name.c_str(), 0700) != 0 && errno != EEXIST) {
      int err = errno;
      closeDir();
      return fileError(err, "cannot create", where);
    }
    struct stat st {};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int err = errno;
      closeDir();
      return fileError(err, "cannot read", where);
    }
    if (S_ISLNK(st.st_mode)) {
      closeDir();
      return otaError(kBadAssetPath, "bad asset path " + a.path);
    }
    int next = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int err = errno;
      closeDir();
      if (err == ELOOP) return otaError(kBadAssetPath, "bad asset path " + a.path);
      return fileError(err, "cannot open", where);
    }
    ::close(dfd);
    dfd = next;
  }

  const std::string& name = a.parts.back();
  where /= name;
  const std::string tmp = ".tmp-" + plat::makeUUID();
  int fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    closeDir();
    return fileError(err, "cannot write", where);
  }
  size_t off = 0;
  int err = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  // renameat replaces a link at the final name itself; it never writes through it.
  if (!err && ::renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0) err = errno;
  if (err) ::unlinkat(dfd, tmp.c_str(), 0);
  closeDir();
  if (err) return fileError(err, "cannot write", where);
  return std::nullopt;
}

// Copies a file to a new file `to` (mode 0600) and flushes it to disk.
std::optional<Error> copyDurably(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return fileError(ec, "cannot write", to);
  fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, ec);
  const int fd = ::open(to.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fileError(errno, "cannot write", to);
  int err = ::fsync(fd) != 0 ? errno : 0;
  ::close(fd);
  if (err) return fileError(err, "cannot write", to);
  return std::nullopt;
}

// Removes a folder tree when it goes out of scope, unless released.
struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::atomic<bool> gInstalling{false};

}  // namespace

// ---- Progress ----------------------------------------------------------------------

ProgressThinner::ProgressThinner(Progress onProgress, const plat::Clock& clock)
    : onProgress_(std::move(onProgress)), clock_(clock) {}

void ProgressThinner::operator()(std::int64_t received, std::int64_t expected) {
  plat::SteadyTime now = clock_.now();
  if (!reported_ || now - last_ > kReportGap || received == expected) {
    reported_ = true;
    last_ = now;
    if (onProgress_) onProgress_(received, expected);
  }
}

// ---- Download ------------------------------------------------------------------------

std::variant<Downloaded, Error> download(const std::string& url, const Progress& progress) {
  Downloaded out;
  if (!isHttpURL(url)) return out;  // status 0: nothing is requested

  std::error_code ec;
  fs::path tmpDir = fs::temp_directory_path(ec);
  if (ec) tmpDir = "/tmp";
  const fs::path file = tmpDir / ("ota-" + plat::makeUUID());

  const Limits bounds = limits();
  plat::Sha256 hash;
  plat::HttpRequest req;
  req.url = url;
  req.toFile = file;
  req.maxFileBytes = bounds.maxFileBytes;
  req.resourceTimeout = bounds.deadline;
  req.timeout = bounds.stallTimeout;
  req.minSpeed = bounds.minSpeed;
  plat::keepOnHttps(req);
  req.onBody = [&hash](std::string_view piece) { hash.update(piece); };
  if (progress) {
    // Only byte counts that moved are reports. A transfer that started
    // without a stated length keeps reporting it as unknown (-1) to the end.
    std::int64_t seen = 0;
    bool lengthUnknown = false;
    ProgressThinner thin(progress, progressClock());
    req.progress = [&seen, &lengthUnknown, &thin](std::int64_t received, std::int64_t expected) {
      if (received <= seen) return;
      seen = received;
      if (expected <= 0) lengthUnknown = true;
      thin(received, lengthUnknown ? -1 : expected);
    };
    plat::HttpSession::Config config;
    config.bypassCache = true;
    plat::HttpSession session(config);
    out.response = session.fetch(std::move(req));
  } else {
    out.response = plat::HttpSession::shared().fetch(std::move(req));
  }

  if (out.response.error) {
    fs::remove(file, ec);
    // A redirect to another scheme ends like any address that is not http(s).
    if (out.response.error->code == plat::HttpErrorCode::UnsupportedScheme) {
      out.response = plat::HttpResponse{};
      return out;
    }
    return transferError(*out.response.error);
  }
  out.file = file;
  out.sha256 = hash.finishHex();
  return out;
}

// ---- Install ---------------------------------------------------------------------------

std::optional<Error> install(const std::string& url, const std::string& sha256,
                             const std::string& version, const std::vector<Asset>& assets,
                             const Progress& progress) {
  if (gInstalling.exchange(true)) return otaError(kInstallRunning, "install in progress");
  struct Release {
    ~Release() { gInstalling = false; }
  } release;

  if (!detail::validVersion(version)) return otaError(kBadVersion, "bad version");

  // Which assets are fetched: the listed order, without the ones the script
  // side could not have meant (no path or address, a path with ".." in it).
  // A path that leaves the version folder or names the bundle refuses the whole list.
  std::vector<PlannedAsset> planned;
  for (const Asset& a : assets) {
    auto p = a.find("path");
    auto u = a.find("url");
    if (p == a.end() || u == a.end() || !plat::parsesAsUrl(u->second)) continue;
    if (p->second.find("..") != std::string::npos) continue;
    auto parts = assetParts(p->second);
    if (!parts) return otaError(kBadAssetPath, "bad asset path " + p->second);
    PlannedAsset pa{p->second, u->second, std::nullopt, std::move(*parts)};
    if (auto s = a.find("sha256"); s != a.end()) pa.sha256 = lower(s->second);
    planned.push_back(std::move(pa));
  }

  // The bundle: hashed while it streamed in, never read back whole.
  auto got = download(url, progress);
  if (auto* e = std::get_if<Error>(&got)) return *e;
  const Downloaded& bundle = std::get<Downloaded>(got);
  RemoveOnExit tmp{bundle.file};
  if (bundle.response.status != 200) {
    return otaError(kHttpStatus, "HTTP " + std::to_string(bundle.response.status));
  }
  if (bundle.sha256 != lower(sha256)) return otaError(kShaMismatch, "sha256 mismatch");

  // The new version is built beside "ota" and swapped in only when complete.
  const fs::path stagingRoot = dataDir("ota-staging");
  std::error_code ec;
  fs::remove_all(stagingRoot, ec);  // leftovers of an install that never finished
  const fs::path staging = stagingRoot / plat::makeUUID();
  if (!plat::makeDirs(staging)) return fileError(EACCES, "cannot create", staging);
  RemoveOnExit cleanStaging{stagingRoot};

  if (auto e = copyDurably(bundle.file, staging / "main.jsbundle")) return e;

  // No built-in assets where the built-in bundle's folder is unknown.
  const fs::path builtinDir = bundleDir();
  const fs::path builtinAssets = builtinDir.empty() ? fs::path() : builtinDir / "assets";
  if (!builtinAssets.empty() && fs::is_directory(builtinAssets, ec)) {
    // The folder itself may be reached through a link: copy what it points to.
    // Links inside it stay links, and the asset writes never follow them.
    const fs::path from = fs::canonical(builtinAssets, ec);
    if (!ec)
      fs::copy(from, staging / "assets", fs::copy_options::recursive | fs::copy_options::copy_symlinks,
               ec);  // best effort
  }

  const Limits bounds = limits();
  for (const PlannedAsset& a : planned) {
    if (!isHttpURL(a.url)) return otaError(kAssetHttp, "asset HTTP " + a.path);
    plat::HttpRequest req;
    req.url = a.url;
    req.maxBodyBytes = static_cast<std::size_t>(bounds.maxFileBytes);
    req.resourceTimeout = bounds.deadline;
    req.timeout = bounds.stallTimeout;
    req.minSpeed = bounds.minSpeed;
    plat::keepOnHttps(req);
    plat::HttpResponse r = plat::HttpSession::shared().fetch(std::move(req));
    if (r.error) {
      if (r.error->code == plat::HttpErrorCode::UnsupportedScheme)
        return otaError(kAssetHttp, "asset HTTP " + a.path);
      return transferError(*r.error);
    }
    if (r.status != 200) return otaError(kAssetHttp, "asset HTTP " + a.path);
    if (a.sha256 && plat::sha256Hex(r.body) != *a.sha256)
      return otaError(kAssetSha, "asset sha256 " + a.path);
    if (auto e = writeInside(staging, a, r.body)) return e;
  }

  // Swap the version in and record it, as one step against the other writers
  // of the state.
  std::lock_guard lock(detail::stateLock());
  const fs::path otaDir = dir();
  const fs::path target = otaDir / version;
  const fs::path aside = stagingRoot / (plat::makeUUID() + "-old");
  const bool hadOld = fs::exists(fs::symlink_status(target, ec));
  if (hadOld) {
    fs::rename(target, aside, ec);
    if (ec) return fileError(ec, "cannot replace", target);
  }
  fs::rename(staging, target, ec);
  if (ec) {
    Error e = fileError(ec, "cannot move into place", target);
    if (hadOld) fs::rename(aside, target, ec);
    return e;
  }

  State s = load().value_or(State{});
  s.pending = version;
  s.appBuild = build();
  if (!save(s)) {
    fs::remove_all(target, ec);
    if (hadOld) fs::rename(aside, target, ec);
    return otaError(kStateNotSaved, "state not saved");
  }

  // Only now that the state names the new version: drop every other entry but
  // the current version's folder. Failures here are left for the next install.
  std::vector<fs::path> others;
  for (fs::directory_iterator it(otaDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == "state.json" || name == version || (s.current && name == *s.current)) continue;
    others.push_back(it->path());
  }
  for (const fs::path& p : others) fs::remove_all(p, ec);
  return std::nullopt;
}

}  // namespace OTA

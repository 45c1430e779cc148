// Atomic writes and whole-file reads, data folders, preferred languages, UUIDs and SHA-256.
#include "platform/Files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>

#include <openssl/evp.h>

namespace plat {

namespace {

bool writeAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

std::string toHex(const unsigned char* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

}  // namespace

bool writeAtomic(const fs::path& path, std::string_view bytes, unsigned mode, bool syncFolder) {
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about
  // "literal" + std::string&& once it is inlined.
  std::string name = ".";
  name += path.filename().string();
  name += '.';
  name += randomHex(6);
  name += ".tmp";
  fs::path tmp = dir / name;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  if (!syncFolder) return true;
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

bool readFileInPieces(const fs::path& path, const std::function<void(std::string_view)>& piece) {
  // A descriptor of its own (close-on-exec, unlike a file stream's).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<char, 1 << 16> buf;
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    piece(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return ok;
}

std::optional<std::string> readFile(const fs::path& path) {
  std::string out;
  if (!readFileInPieces(path, [&out](std::string_view piece) { out.append(piece); })) return std::nullopt;
  return out;
}

std::string utcFileStamp() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

namespace {

// A rename that fails with EEXIST instead of replacing; where the file system
// lacks that form, a hard link and an unlink do the same.
int renameNoReplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// A copy's place in time: its stamp, then its number (1 for the bare stamp).
struct AsideName {
  std::string stamp;
  unsigned long number = 1;
  auto operator<=>(const AsideName&) const = default;
};

// `prefix` + stamp + optional "-" + number, the stamp of digits and capitals
// (as utcFileStamp() makes them).
std::optional<AsideName> parseAsideName(std::string_view name, std::string_view prefix) {
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  name.remove_prefix(prefix.size());
  const auto dash = name.find('-');
  AsideName out{std::string(name.substr(0, dash))};
  if (out.stamp.empty() || out.stamp.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos)
    return std::nullopt;
  if (dash == std::string_view::npos) return out;
  const std::string_view digits = name.substr(dash + 1);
  if (digits.empty() || digits.size() > 9 || digits[0] == '0' ||
      digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  out.number = std::stoul(std::string(digits));
  return out;
}

std::string asideFileName(std::string_view prefix, const AsideName& n) {
  std::string name(prefix);
  name += n.stamp;
  if (n.number > 1) name += "-" + std::to_string(n.number);
  return name;
}

}  // namespace

SetAside setAside(const fs::path& file, std::string_view prefix, std::string_view stamp, std::size_t keep) {
  const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  std::vector<std::pair<AsideName, fs::path>> copies;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (auto n = parseAsideName(it->path().filename().string(), prefix)) copies.emplace_back(std::move(*n), it->path());

  // After the highest number this stamp has: a new copy never sorts below an
  // older one of the same second.
  AsideName name{std::string(stamp)};
  for (const auto& [n, path] : copies)
    if (n.stamp == name.stamp) name.number = std::max(name.number, n.number + 1);
  SetAside out;
  for (int tries = 0;; ++tries, ++name.number) {
    out.path = dir / asideFileName(prefix, name);
    const int e = renameNoReplace(file, out.path);
    if (e == 0) break;
    if (e != EEXIST || tries == 1000) {
      out.error = std::error_code(e, std::generic_category());
      return out;
    }
  }

  // The newest copies stay; the one just made always does.
  std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::size_t others = keep > 0 ? keep - 1 : 0;
  for (std::size_t i = 0; i + others < copies.size(); ++i) {
    const auto st = fs::symlink_status(copies[i].second, ec);
    if (!ec && !fs::is_directory(st)) fs::remove(copies[i].second, ec);
  }
  return out;
}

fs::path homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/tmp";
}

fs::path applicationSupportDir() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x && fs::path(x).is_absolute()) return x;
  return homeDir() / ".local" / "share";
}

bool makeDirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir && !makeDirs(parent)) return false;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return fs::is_directory(dir, ec);
}

void excludeFromBackup(const fs::path& path) {
  // No desktop-wide standard exists; this attribute is what some backup tools honour.
  static const char kValue[] = "false";
  ::setxattr(path.c_str(), "user.xdg.robots.backup", kValue, sizeof kValue - 1, 0);
}

namespace {
// "zh_CN.UTF-8@x" gives "zh-CN"; the POSIX locale ("C", "POSIX", "C.UTF-8" or
// an empty name) gives nothing.
std::string localeTag(std::string_view v) {
  if (auto at = v.find('@'); at != std::string_view::npos) v = v.substr(0, at);
  if (auto dot = v.find('.'); dot != std::string_view::npos) v = v.substr(0, dot);
  if (v == "C" || v == "POSIX") return {};
  std::string tag(v);
  std::replace(tag.begin(), tag.end(), '_', '-');
  return tag;
}
}  // namespace

std::vector<std::string> preferredLanguages() {
  auto set = [](const char* name) -> const char* {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
  };
  // The message locale as the C library takes it: LC_ALL, else LC_MESSAGES,
  // else LANG; none set is the POSIX locale.
  const char* locale = set("LC_ALL");
  if (!locale) locale = set("LC_MESSAGES");
  if (!locale) locale = set("LANG");
  const std::string own = locale ? localeTag(locale) : std::string();
  // The POSIX locale's messages are the untranslated ones: English. LANGUAGE
  // is not looked at then, as gettext does not.
  if (own.empty()) return {"en"};
  std::vector<std::string> out;
  auto add = [&](std::string tag) {
    if (tag.empty()) tag = "en";  // "C" in LANGUAGE: untranslated
    if (std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(std::move(tag));
  };
  // LANGUAGE lists the preferences in order; the message locale follows.
  if (const char* language = set("LANGUAGE")) {
    std::string_view list = language;
    while (!list.empty()) {
      const size_t colon = list.find(':');
      const std::string_view entry = list.substr(0, colon);
      if (!entry.empty()) add(localeTag(entry));
      list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    }
  }
  add(own);
  return out;
}

bool isCanonicalUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string randomHex(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = getrandom(bytes.data() + got, count - got, 0);
    if (n > 0) got += std::size_t(n);
    else if (n < 0 && errno != EINTR) break;
  }
  if (got < count) {
    // getrandom is missing only on very old kernels; /dev/urandom then.
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    while (fd >= 0 && got < count) {
      const ssize_t n = ::read(fd, bytes.data() + got, count - got);
      if (n > 0) got += std::size_t(n);
      else if (n == 0 || errno != EINTR) break;
    }
    if (fd >= 0) ::close(fd);
    if (got < count) std::abort();  // no randomness: a token would be guessable
  }
  return toHex(bytes.data(), bytes.size());
}

std::string makeUUID() {
  std::array<unsigned char, 16> b{};
  std::random_device rd;
  for (auto& x : b) x = static_cast<unsigned char>(rd() & 0xff);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[b[i] >> 4];
    out += digits[b[i] & 15];
  }
  return out;
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return toHex(md, len);
}

std::optional<std::string> sha256HexOfFile(const fs::path& path) {
  Sha256 hash;
  if (!readFileInPieces(path, [&hash](std::string_view piece) { hash.update(piece); })) return std::nullopt;
  return hash.finishHex();
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

std::string Sha256::finishHex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  return toHex(md, len);
}

}  // namespace plat

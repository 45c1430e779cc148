// The bilingual text choice, the data and download folders, the build's version, the debug log.
#include "platform/Shared.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "platform/Executor.h"
#include "platform/Files.h"
#include "platform/Installed.h"
#include "platform/PlatformPrefs.h"
#include "platform/UserDefaults.h"

bool appIsChinese() { return appIsChinese(plat::preferredLanguages()); }

bool appIsChinese(const std::vector<std::string>& systemLanguages) {
  // Without a preference store (tools, pure tests) the system's languages decide.
  plat::UserDefaults* store = plat::Installed<plat::UserDefaults>::find();
  plat::Json prefs = store ? plat::prefs::kScriptSettings.get(*store) : plat::Json::object();
  std::string lang = "system";
  if (auto it = prefs.find(plat::prefs::kLanguageField); it != prefs.end() && it->is_string()) lang = it->get<std::string>();
  if (lang == "zh") return true;
  if (lang == "en") return false;
  std::string first = systemLanguages.empty() ? "zh" : systemLanguages.front();
  for (char& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return first.rfind("zh", 0) == 0;
}

std::string L(std::string_view zh, std::string_view en) {
  return std::string(appIsChinese() ? zh : en);
}

namespace OTA {
std::filesystem::path dataDir(const std::string& name) {
  // There has never been an older layout on this platform, so nothing is moved
  // in from the user's Documents folder (which holds the user's own files here).
  std::filesystem::path root = plat::applicationSupportDir() / "Ondavi";
  plat::makeDirs(root);
  return root / name;
}
}  // namespace OTA

#ifndef TROVANE_APP_VERSION
#define TROVANE_APP_VERSION ""
#endif
#ifndef TROVANE_APP_BUILD
#define TROVANE_APP_BUILD ""
#endif

namespace plat {

std::string appVersion() { return TROVANE_APP_VERSION; }
std::string appBuild() { return TROVANE_APP_BUILD; }

std::filesystem::path downloadRoot() {
  std::filesystem::path root = OTA::dataDir("Trovane");
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) {
    makeDirs(root);
    excludeFromBackup(root);
  }
  return root;
}

namespace {
std::atomic<const Clock*> gLogClock{nullptr};
std::mutex gLogMutex;
std::filesystem::path gLogFile;  // under gLogMutex
}  // namespace

void setLogClock(const Clock* clock) { gLogClock.store(clock); }

}  // namespace plat

namespace DebugHooks {
void setLogFile(std::filesystem::path file) {
  std::lock_guard lock(plat::gLogMutex);
  plat::gLogFile = std::move(file);
}

std::filesystem::path logFile() {
  std::lock_guard lock(plat::gLogMutex);
  return plat::gLogFile;
}

void log(std::string_view message) {
  using namespace std::chrono;
  const plat::Clock* clock = plat::gLogClock.load();
  auto now = clock ? clock->wallNow() : system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S +0000", &tm);
  std::string line = stamp;
  line += ' ';
  line += message;
  line += '\n';

  std::lock_guard lock(plat::gLogMutex);
  const std::filesystem::path& path = plat::gLogFile;
  if (path.empty()) return;
  // Append in place, creating the file when missing; an existing log is never replaced.
  auto open = [](const std::filesystem::path& file) {
    return ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  };
  int fd = open(path);
  if (fd < 0 && errno == ENOENT && path.has_parent_path()) {
    // Its folder went (or was never made): made again, as the log's owner makes it.
    plat::makeDirs(path.parent_path());
    plat::excludeFromBackup(path.parent_path());
    fd = open(path);
  }
  if (fd < 0) return;
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}
}  // namespace DebugHooks

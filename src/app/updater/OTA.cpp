// The updater's identity, "state.json", the bundle chosen at a start (trials, roll-back), status.
#include "app/updater/OTA.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>

#include "app/updater/OTAInternal.h"
#include "platform/Files.h"
#include "platform/OwnFolder.h"

namespace OTA {

namespace {

std::string orZero(const char* s) { return (s && *s) ? std::string(s) : std::string("0"); }

std::mutex gBundleDirMu;
fs::path gBundleDir;  // empty: the default
Limits gLimits;       // under gBundleDirMu

const char* kStateFile = "state.json";

// A JSON value that may be absent or null (none) or a string; anything else is an error.
bool readOptionalString(const nlohmann::json& j, const char* key, std::optional<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    out.reset();
    return true;
  }
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool hasBundle(const fs::path& otaDir, const std::string& version) {
  std::error_code ec;
  return fs::exists(otaDir / version / "main.jsbundle", ec);
}

}  // namespace

namespace detail {
std::mutex& stateLock() {
  static std::mutex mu;
  return mu;
}

bool validVersion(std::string_view v) {
  if (v.empty() || v.size() > 255) return false;
  if (v.front() == '.') return false;  // also "." and ".."
  if (v == "state.json") return false;
  for (char c : v)
    if (c == '/' || c == '\0') return false;
  return true;
}
}  // namespace detail

// ---- Identity ----------------------------------------------------------------

std::string version() { return orZero(plat::appVersion().c_str()); }
std::string build() { return orZero(plat::appBuild().c_str()); }
std::string runtime() { return "qv-qtwebengine6-v1"; }

// ---- Built-in bundle ------------------------------------------------------------

fs::path bundleDir() {
  {
    std::lock_guard lock(gBundleDirMu);
    if (!gBundleDir.empty()) return gBundleDir;
  }
  if (const char* env = std::getenv("TROVANE_BUNDLE_DIR"); env && *env) return fs::path(env);
  // Beside the executable; where its folder is unknown, nowhere.
  const fs::path own = plat::executableDir();
  return own.empty() ? fs::path() : own / "bundle";
}

void setBundleDir(const fs::path& dir) {
  std::lock_guard lock(gBundleDirMu);
  gBundleDir = dir;
}

fs::path builtinBundleURL() {
  const fs::path dir = bundleDir();
  return dir.empty() ? fs::path() : dir / "main.jsbundle";
}

void setLimits(const Limits& limits) {
  std::lock_guard lock(gBundleDirMu);
  gLimits = limits;
}

Limits limits() {
  std::lock_guard lock(gBundleDirMu);
  return gLimits;
}

// ---- State ------------------------------------------------------------------------

fs::path dir() {
  fs::path d = dataDir("ota");
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(d, ec))) {
    plat::makeDirs(d);
    plat::excludeFromBackup(d);
  }
  return d;
}

nlohmann::json toJSON(const State& s) {
  nlohmann::json j = nlohmann::json::object();
  if (s.current) j["current"] = *s.current;
  if (s.pending) j["pending"] = *s.pending;
  j["trial"] = s.trial;
  j["trialBoots"] = s.trialBoots;
  j["bad"] = s.bad;
  if (s.appBuild) j["appBuild"] = *s.appBuild;
  return j;
}

std::optional<State> fromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  State s;
  if (!readOptionalString(j, "current", s.current) || !readOptionalString(j, "pending", s.pending) ||
      !readOptionalString(j, "appBuild", s.appBuild))
    return std::nullopt;

  auto trial = j.find("trial");
  if (trial == j.end() || !trial->is_boolean()) return std::nullopt;
  s.trial = trial->get<bool>();

  auto boots = j.find("trialBoots");
  if (boots == j.end()) return std::nullopt;
  if (boots->is_number_integer() && !boots->is_number_unsigned()) {
    s.trialBoots = boots->get<std::int64_t>();
  } else if (boots->is_number_unsigned()) {
    auto v = boots->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    s.trialBoots = static_cast<std::int64_t>(v);
  } else {
    return std::nullopt;
  }

  // The file may have been edited by hand or by another program: a name that
  // could never have been installed counts as absent, so nothing outside the
  // "ota" folder is ever loaded, and the trial count stays within its range.
  if (s.current && !detail::validVersion(*s.current)) s.current.reset();
  if (s.pending && !detail::validVersion(*s.pending)) s.pending.reset();
  s.trialBoots = std::clamp<std::int64_t>(s.trialBoots, 0, detail::kTrialStarts);

  auto bad = j.find("bad");
  if (bad == j.end() || !bad->is_array()) return std::nullopt;
  for (const auto& v : *bad) {
    if (!v.is_string()) return std::nullopt;
    s.bad.push_back(v.get<std::string>());
  }
  return s;
}

std::optional<State> load() {
  auto bytes = plat::readFile(dir() / kStateFile);
  if (!bytes || bytes->empty()) return std::nullopt;
  auto j = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return fromJSON(j);
}

bool save(const State& state) {
  std::string bytes;
  try {
    bytes = toJSON(state).dump();
  } catch (const nlohmann::json::exception&) {  // text that is not UTF-8
    return false;
  }
  return plat::writeAtomic(dir() / kStateFile, bytes);
}

// ---- Bundle choice, confirmation, status ----------------------------------------------

std::optional<fs::path> bundleURL() {
  std::lock_guard lock(detail::stateLock());
  const fs::path otaDir = dir();
  State s = load().value_or(State{});
  const std::string ownBuild = build();

  // A new native build drops every over-the-air version; the next install
  // removes their folders.
  if (!s.appBuild || *s.appBuild != ownBuild) {
    State fresh;
    fresh.appBuild = ownBuild;
    save(fresh);
    return std::nullopt;
  }

  if (s.pending && hasBundle(otaDir, *s.pending)) {
    s.current = s.pending;
    s.pending.reset();
    s.trial = true;
    s.trialBoots = 0;
  }

  if (!s.current) {
    save(s);
    return std::nullopt;
  }

  if (!hasBundle(otaDir, *s.current)) {
    s.current.reset();
    save(s);
    return std::nullopt;
  }

  if (s.trial) {
    // Saturating: a count stored at its largest value is past the limit.
    if (s.trialBoots < std::numeric_limits<std::int64_t>::max()) s.trialBoots += 1;
    if (s.trialBoots >= detail::kTrialStarts) {
      DebugHooks::log("ota rollback " + *s.current);
      s.bad.push_back(*s.current);
      s.current.reset();
      s.trial = false;
      s.trialBoots = 0;
      save(s);
      return std::nullopt;
    }
  }

  save(s);
  return otaDir / *s.current / "main.jsbundle";
}

void markGood() {
  std::lock_guard lock(detail::stateLock());
  auto s = load();
  if (!s || !s->trial) return;
  s->trial = false;
  s->trialBoots = 0;
  save(*s);
}

nlohmann::json status() {
  State s;
  {
    std::lock_guard lock(detail::stateLock());
    s = load().value_or(State{});
  }
  return nlohmann::json{
      {"runtime", runtime()},
      {"current", s.current.value_or("")},
      {"pending", s.pending.value_or("")},
      {"trial", s.trial},
      {"bad", s.bad},
      {"appVersion", version()},
      {"appBuild", build()},
  };
}

}  // namespace OTA

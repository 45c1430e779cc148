// The script-bundle updater: which bundle the script host loads at a start
// (over-the-air versions with trial starts and roll-back, or the built-in one),
// the script side's confirmation and status, and the download and install of
// a new version.
//
// Everything lives on disk in the "ota" data folder: "state.json" and one folder
// per installed version. Nothing is kept in memory between calls; the
// read-change-write steps on "state.json" (bundle choice, confirmation, the end
// of an install) are serialised by one process-wide lock, and only one install
// runs at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Executor.h"
#include "platform/Http.h"
#include "platform/Shared.h"  // OTA::dataDir

namespace OTA {

namespace fs = std::filesystem;

// ---- Identity ---------------------------------------------------------------

// The application's version ("0" when the build gave none).
std::string version();
// The application's build number; every over-the-air version is bound to it.
std::string build();
// Names the generation of the native runtime the script bundles are made for.
std::string runtime();

// ---- Built-in bundle ---------------------------------------------------------

// The folder of the built-in bundle: it holds "main.jsbundle" and "assets/".
// Default: $TROVANE_BUNDLE_DIR when set and not empty, else the executable's
// folder + "/bundle"; empty where the program cannot find its own folder (no
// bundle is taken from anywhere else). setBundleDir overrides it (an empty
// path restores the default).
fs::path bundleDir();
void setBundleDir(const fs::path& dir);
// bundleDir() / "main.jsbundle"; empty when bundleDir() is.
fs::path builtinBundleURL();

// ---- State -------------------------------------------------------------------

struct State {
  std::optional<std::string> current;  // loaded at a start; none: the built-in bundle
  std::optional<std::string> pending;  // installed last, not started yet
  bool trial = false;                  // current runs on trial (not confirmed yet)
  std::int64_t trialBoots = 0;         // starts of current counted during its trial
  std::vector<std::string> bad;        // rolled-back versions, oldest first
  std::optional<std::string> appBuild; // build under which the state was written

  bool operator==(const State&) const = default;
};

// The "ota" folder; created (and left out of backups) when missing.
fs::path dir();
// "state.json" decoded; nothing when missing or unreadable (not JSON, a
// required key missing, a value of the wrong type).
std::optional<State> load();
// Writes "state.json" atomically. False on failure.
bool save(const State& state);
// The JSON form of a state (optional keys only when present).
nlohmann::json toJSON(const State& state);
std::optional<State> fromJSON(const nlohmann::json& j);

// ---- Bundle choice, confirmation, status ---------------------------------------

// One call per start of the script application: promotes a pending version,
// counts trial starts (the third unconfirmed start rolls back and logs
// "ota rollback <version>"), discards every version when the build changed.
// Answers the over-the-air "main.jsbundle" to load, or nothing for the built-in one.
std::optional<fs::path> bundleURL();
// Ends the trial of the current version.
void markGood();
// {"runtime", "current", "pending", "trial", "bad", "appVersion", "appBuild"}.
nlohmann::json status();

// ---- Download and install -------------------------------------------------------

// Error codes of the domain "OTA".
enum Code : int {
  kHttpStatus = 1,         // "HTTP <status>" (0: no HTTP answer / not http(s))
  kShaMismatch = 2,        // "sha256 mismatch"
  kAssetHttp = 3,          // "asset HTTP <path>"
  kAssetSha = 4,           // "asset sha256 <path>"
  kBadVersion = 5,         // "bad version"
  kInstallRunning = 6,     // "install in progress"
  kBadAssetPath = 7,       // "bad asset path <path>"
  kStateNotSaved = 8,      // "state not saved"
};

inline constexpr const char* kDomain = "OTA";
// Domains of errors passed on from below: transfers ("HTTP", code = plat::HttpErrorCode)
// and the file system ("File", code = errno).
inline constexpr const char* kHttpDomain = "HTTP";
inline constexpr const char* kFileDomain = "File";

struct Error {
  std::string domain;
  int code = 0;
  std::string message;  // English; what the script side is shown
};

// Bytes of the bundle received so far and expected in all (-1 when unknown).
using Progress = std::function<void(std::int64_t received, std::int64_t expected)>;

// Bounds of every updater transfer. A body over the size cap fails with the
// transfer error TooLarge, a transfer still running at the deadline or with
// no bytes moving for the stall time-out, or moving slower than the minimum
// speed over its window, with TimedOut (domain "HTTP").
struct Limits {
  std::uint64_t maxFileBytes = 32ull << 20;           // the bundle, and each asset
  std::chrono::milliseconds deadline{10 * 60 * 1000};  // per transfer, start to end
  std::chrono::milliseconds stallTimeout{60 * 1000};   // no bytes moving
  plat::MinSpeed minSpeed;                             // a server that drips
};
// Process-wide; tests make them small.
void setLimits(const Limits& limits);
Limits limits();

struct Downloaded {
  fs::path file;               // "ota-<UUID>" in the temporary folder; the caller owns it
  plat::HttpResponse response;
  std::string sha256;          // lower-case hex of the file, hashed while it streamed in
};

// Fetches `url` into a temporary file, within `limits()`, hashing the body as it
// arrives. With a progress callback the transfer
// bypasses caches and reports are thinned: the first always, then at most one
// per 80 ms, plus the one where received equals expected. Only http and https
// are fetched: another scheme answers a response with status 0 and no file.
// A failed transfer leaves no file.
std::variant<Downloaded, Error> download(const std::string& url, const Progress& progress = {});

using Asset = std::map<std::string, std::string>;  // "path", "url", optional "sha256"

// Downloads the bundle, checks its SHA-256, builds the version folder with the
// built-in assets and the listed assets, swaps it into place, marks the version
// pending and removes the other versions (except the current one). Blocking:
// run it off the main thread. Progress runs on a transfer thread. The version is
// built in "ota-staging" beside "ota" and renamed into place only when complete,
// so a failure leaves what is installed and "state.json" as they were.
// Listed assets without "path" or "url", with an address that does not parse or
// a path holding ".." are skipped; a path that is absolute, has a "." component
// or a NUL byte, names "main.jsbundle" or would be written through a symbolic
// link refuses the install (kBadAssetPath).
std::optional<Error> install(const std::string& url, const std::string& sha256,
                             const std::string& version, const std::vector<Asset>& assets,
                             const Progress& progress = {});

// Thins progress reports: passes the first, then one whenever more than 80 ms
// have passed since the last one passed, and always the one where received
// equals expected.
class ProgressThinner {
 public:
  ProgressThinner(Progress onProgress, const plat::Clock& clock);
  void operator()(std::int64_t received, std::int64_t expected);

 private:
  Progress onProgress_;
  const plat::Clock& clock_;
  bool reported_ = false;
  plat::SteadyTime last_{};
};

}  // namespace OTA

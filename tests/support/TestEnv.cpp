/*
 * Gives a test a throwaway home folder with its own preferences, main executor, HTTP session and
 * log file, and undoes this afterwards. The constructor redirects the environment variables before
 * it creates the services, and the destructor takes the services down before it restores the
 * variables and deletes the folder. All this is process-wide state, so two environments must not
 * overlap.
 */
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <system_error>

#include "platform/Files.h"
#include "platform/Shared.h"
#include "store/StoreNames.h"

namespace testsupport {

namespace fs = std::filesystem;

namespace {
const char* kVars[5] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"};

fs::path makeTempDir(const char* prefix) {
  // mkdtemp replaces the Xs inside this buffer, so the same string then holds the real path.
  std::string templ = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  return templ;
}
// Installed when a test program starts (this file is linked into every test
// program that uses the support library).
[[maybe_unused]] const bool kLoopbackOnly = [] {
  plat::setConnectGuard(loopbackOnlyGuard);
  return true;
}();

}  // namespace

bool loopbackOnlyGuard(const std::string& address) {
  if (plat::isLoopbackAddress(address)) return true;
  // Marks the test as failed without ending it; the caller still gets false.
  ADD_FAILURE() << "a test opened a connection to " << address
                << ": every service address in a test must point at a loopback fake";
  return false;
}

TempDir::TempDir() : path_(makeTempDir("trovane-tmp-")) {}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports failure without throwing a filesystem error out of the destructor.
  fs::remove_all(path_, ec);
}

TestEnv::TestEnv() : home_(makeTempDir("trovane-home-")) {
  for (int i = 0; i < 5; ++i) {
    // An unset variable stays marked as absent, so it is later unset again and not left as an
    // empty string.
    if (const char* v = std::getenv(kVars[i])) {
      hadEnv_[i] = true;
      savedEnv_[i] = v;
    }
  }
  ::setenv("HOME", home_.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home_ / ".cache").c_str(), 1);
  plat::makeDirs(home_ / "run");
  ::setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
  previousLog_ = DebugHooks::logFile();
  DebugHooks::setLogFile(dataRoot() / "Trovane" / store::kDebugLogFile);
  exec_ = std::make_unique<plat::ManualExecutor>();
  plat::MainExecutor::setMain(exec_.get());
  reopenDefaults();
  http_ = std::make_unique<plat::HttpSession>();
  installedHttp_ = std::make_unique<plat::InstallScope<plat::HttpSession>>(*http_);
}

// Simulates a restart by loading the preferences from the same file again. References from an
// earlier call are invalid afterwards.
plat::UserDefaults& TestEnv::reopenDefaults() {
  if (defaults_) defaults_->synchronize();  // as a clean quit leaves the file
  // The installation refers to the old object, so it goes before that object is replaced.
  installedDefaults_.reset();
  defaults_ = std::make_unique<plat::UserDefaults>(dataRoot() / "prefs.json");
  installedDefaults_ = std::make_unique<plat::InstallScope<plat::UserDefaults>>(*defaults_);
  return *defaults_;
}

fs::path TestEnv::dataRoot() const { return home_ / ".local/share" / "Ondavi"; }

TestEnv::~TestEnv() {
  installedHttp_.reset();
  http_.reset();
  // The store's last write lands before its folder is removed (a later write
  // would create the home folder again).
  installedDefaults_.reset();
  defaults_.reset();
  // Cleared while exec_ still exists, so the global pointer does not outlive it.
  plat::MainExecutor::setMain(nullptr);
  DebugHooks::setLogFile(previousLog_);
  for (int i = 0; i < 5; ++i) {
    if (hadEnv_[i])
      ::setenv(kVars[i], savedEnv_[i].c_str(), 1);
    else
      ::unsetenv(kVars[i]);
  }
  std::error_code ec;
  fs::remove_all(home_, ec);
}

}  // namespace testsupport

// A clean environment for one test: a temporary home (HOME, XDG_DATA_HOME,
// XDG_CONFIG_HOME point inside it), the debug log in the download store's
// usual folder there (as the application sets it), a manual executor
// installed as the main executor, and the platform services a composition
// root would own (a fresh preference store, a notification centre, a general
// HTTP session), installed for the test's lifetime. Restores everything on
// destruction and leaves no folder behind.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/Executor.h"
#include "platform/Http.h"
#include "platform/Installed.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

namespace testsupport {

class TestEnv {
 public:
  TestEnv();
  ~TestEnv();
  TestEnv(const TestEnv&) = delete;
  TestEnv& operator=(const TestEnv&) = delete;

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path dataRoot() const;  // Application Support/"Ondavi"
  plat::ManualExecutor& exec() { return *exec_; }
  plat::UserDefaults& defaults() { return *defaults_; }
  plat::NotificationCenter& center() { return center_; }
  // Replaces the preference store with a fresh one reading the same file (a restart).
  plat::UserDefaults& reopenDefaults();

 private:
  std::filesystem::path home_;
  std::filesystem::path previousLog_;
  std::unique_ptr<plat::ManualExecutor> exec_;
  std::unique_ptr<plat::UserDefaults> defaults_;
  std::unique_ptr<plat::InstallScope<plat::UserDefaults>> installedDefaults_;
  plat::NotificationCenter center_;
  plat::InstallScope<plat::NotificationCenter> installedCenter_{center_};
  std::unique_ptr<plat::HttpSession> http_;
  std::unique_ptr<plat::InstallScope<plat::HttpSession>> installedHttp_;
  std::string savedEnv_[5];
  bool hadEnv_[5] = {};
};

// Tests stay on this machine: the HTTP client of every test program passes each
// connection to this check, which lets loopback addresses through and fails
// the running test (and refuses the connection) for any other.
bool loopbackOnlyGuard(const std::string& address);

// A fresh temporary folder (created 0700) removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace testsupport

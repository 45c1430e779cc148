// A clean environment for one test: a temporary home (HOME, XDG_DATA_HOME,
// XDG_CONFIG_HOME point inside it), a fresh preference store and a manual
// executor installed as the main executor. Restores everything on destruction.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/Executor.h"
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
  // Replaces the preference store with a fresh one reading the same file (a restart).
  plat::UserDefaults& reopenDefaults();

 private:
  std::filesystem::path home_;
  std::unique_ptr<plat::ManualExecutor> exec_;
  std::unique_ptr<plat::UserDefaults> defaults_;
  std::string savedEnv_[5];
  bool hadEnv_[5] = {};
};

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

// Plugins found beside the executable or in the build tree, opened once with dlopen.
#include "platform/Plugin.h"

#include <dlfcn.h>

#include <cstdlib>

#include "platform/OwnFolder.h"

#ifndef TROVANE_PLUGIN_BUILD_DIR
#define TROVANE_PLUGIN_BUILD_DIR ""
#endif

namespace plat {

Plugin::Plugin(std::string file) : file_(std::move(file)) {}

std::vector<std::filesystem::path> Plugin::candidates(const std::string& file) {
  if (const char* dir = std::getenv("TROVANE_PLUGIN_DIR"); dir && *dir) return {std::filesystem::path(dir) / file};
  // Where the program cannot find its own folder, nothing is looked for (and
  // runsInBuildTree() is false).
  std::vector<std::filesystem::path> out;
  if (const auto own = executableDir(); !own.empty()) out.push_back(own / file);
  // The build tree's plugins serve only the programs of that build tree: an
  // installed copy never loads code from the folder it was built in.
  if (*TROVANE_PLUGIN_BUILD_DIR && runsInBuildTree())
    out.push_back(std::filesystem::path(TROVANE_PLUGIN_BUILD_DIR) / file);
  return out;
}

bool Plugin::open() {
  if (handle_) return true;
  if (tried_) return false;
  tried_ = true;
  std::string looked;
  for (const auto& path : candidates(file_)) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      looked += (looked.empty() ? "" : ", ") + path.parent_path().string();
      continue;
    }
    // Every symbol bound now: a library that does not fit fails here, not
    // at its first call.
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_) {
      error_.clear();
      return true;
    }
    const char* e = ::dlerror();
    error_ = e ? e : ("cannot open " + path.string());
    return false;
  }
  error_ = looked.empty() ? "cannot find " + file_ + ": " + kOwnFolderUnknown
                         : "cannot find " + file_ + " (looked in " + looked + ")";
  return false;
}

void* Plugin::symbol(const char* name) {
  std::lock_guard lock(mu_);
  if (!open()) return nullptr;
  ::dlerror();
  void* p = ::dlsym(handle_, name);
  if (!p) {
    const char* e = ::dlerror();
    error_ = e ? e : (file_ + " has no " + name);
  }
  return p;
}

bool Plugin::loaded() const {
  std::lock_guard lock(mu_);
  return handle_ != nullptr;
}

std::string Plugin::error() const {
  std::lock_guard lock(mu_);
  return error_;
}

}  // namespace plat

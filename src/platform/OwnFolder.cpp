// The program's own folder from /proc/self/exe, and whether it lies in its build tree.
#include "platform/OwnFolder.h"

#include <cstdio>
#include <mutex>

#include "platform/Shared.h"

#ifndef TROVANE_BUILD_TREE
#define TROVANE_BUILD_TREE ""
#endif

namespace plat {

namespace fs = std::filesystem;

// Exactly one field of the result is filled: `dir` on success, `error` on failure. The error_code
// overload of read_symlink reports a failed read without throwing.
OwnFolder ownFolder(const fs::path& link) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink(link, ec);
  if (ec) return {{}, link.string() + ": " + ec.message()};
  if (!exe.is_absolute()) return {{}, link.string() + " names no absolute path (\"" + exe.string() + "\")"};
  // A replaced executable reads as "<path> (deleted)": its folder is still the one.
  return {exe.parent_path(), {}};
}

fs::path executableDir() {
  OwnFolder own = ownFolder("/proc/self/exe");
  if (own.dir.empty()) {
    // The flag is shared by all calls and threads, so later failures return the empty folder
    // silently.
    static std::once_flag said;
    std::call_once(said, [&] {
      const std::string line = "the program cannot find its own folder (" + own.error +
                               "): no bundle, plugin or speech worker is loaded from elsewhere";
      std::fprintf(stderr, "trovane: %s\n", line.c_str());
      // Dropped if setLogFile has not yet named a file, and not repeated later; standard error
      // still has the line.
      DebugHooks::log(line);
    });
  }
  return own.dir;
}

bool insideTree(const fs::path& dir, const fs::path& tree) {
  if (dir.empty() || tree.empty()) return false;
  std::error_code ec;
  const fs::path d = fs::weakly_canonical(dir, ec);
  if (ec) return false;
  const fs::path t = fs::weakly_canonical(tree, ec);
  if (ec) return false;
  // Compared by whole components: against /b, /b/tests gives "tests" and /b itself "." (both
  // inside), while /bc gives "../bc" (outside).
  const fs::path inside = d.lexically_relative(t);
  return !inside.empty() && *inside.begin() != "..";
}

bool runsInBuildTree() { return insideTree(executableDir(), TROVANE_BUILD_TREE); }

}  // namespace plat

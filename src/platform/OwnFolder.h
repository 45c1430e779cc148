// Where the running program is: the folder its executable lies in, from which
// it takes the code and resources installed beside it (the built-in bundle,
// the plugins, the speech worker), and whether it is a program of the build
// tree it was built in.
#pragma once

#include <filesystem>
#include <string>

namespace plat {

// What the link to the program's own executable names.
struct OwnFolder {
  std::filesystem::path dir;  // the executable's folder; empty when unknown
  std::string error;          // why it is unknown ("" when known)
};

// Reads `link` (the kernel's "/proc/self/exe") as the path of the program's
// executable. Only an absolute path counts: a link that cannot be read, or
// names a relative path, leaves the folder unknown, and nothing stands in for
// it (least of all the current folder, which anyone may fill).
OwnFolder ownFolder(const std::filesystem::path& link);

// The folder of the running executable, read afresh from /proc/self/exe.
// Empty where the program cannot find its own path (a sandbox or a chroot
// without /proc): then nothing is looked for beside it. The first such call
// says so on standard error and in the debug log.
std::filesystem::path executableDir();

// The words a feature that needs the program's own folder gives when it has none.
inline constexpr const char* kOwnFolderUnknown =
    "the program cannot find its own folder (/proc/self/exe cannot be read), so nothing is loaded from elsewhere";

// Whether `dir` is `tree` or lies below it, each with its links resolved as far
// as they exist. An empty path lies inside nothing and holds nothing.
bool insideTree(const std::filesystem::path& dir, const std::filesystem::path& tree);

// Whether this program runs from the build tree it was built in (its tests,
// tools and benchmarks, and the application before it is installed). Only such
// programs use what the build tree and the source tree hold (the build's
// plugin folder, the source's speech worker): an installed copy never loads
// code from where it was built, whoever may write there now.
bool runsInBuildTree();

}  // namespace plat

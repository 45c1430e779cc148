// Says where the program finds itself and where it would look for a plugin,
// one "key=value" line each, as the tests of the program's own folder run it
// from the build tree, from an installed copy and without /proc.
#include <cstdio>

#include "platform/OwnFolder.h"
#include "platform/Plugin.h"

// Under the sanitizers the leak check reads /proc, which one of the runs
// hides; it also reads its options from there, so they are built in.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

int main() {
  std::printf("dir=%s\n", plat::executableDir().c_str());
  std::printf("buildTree=%d\n", plat::runsInBuildTree() ? 1 : 0);
  std::string looked;
  for (const auto& p : plat::Plugin::candidates("libtrovane-probe.so")) looked += p.string() + ";";
  std::printf("plugins=%s\n", looked.c_str());
  plat::Plugin plugin("libtrovane-probe.so");
  std::printf("opened=%d\n", plugin.symbol("probe") ? 1 : 0);
  std::printf("error=%s\n", plugin.error().c_str());
  return 0;
}

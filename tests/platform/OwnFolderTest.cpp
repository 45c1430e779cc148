// The program's own folder: read only from an absolute link, never guessed;
// the build tree's plugins for the build tree's programs alone; and nothing
// at all beside a program that cannot find itself.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "platform/ChildProcess.h"
#include "platform/OwnFolder.h"
#include "TestEnv.h"

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

void touch(const fs::path& p, const std::string& bytes = "not a library") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << bytes;
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct ProbeRun {
  std::map<std::string, std::string> said;  // "key=value" lines
  std::string err;
  int status = -1;
};

// Runs `command` (a shell command line) from `cwd`, without TROVANE_PLUGIN_DIR.
ProbeRun run(const std::string& command, const fs::path& cwd) {
  auto child = plat::ChildProcess::spawn(
      {"sh", "-c", "cd " + quoted(cwd.string()) + " && exec env -u TROVANE_PLUGIN_DIR " + command});
  ProbeRun r;
  std::string line;
  while (child->readLine(line, std::chrono::seconds(60)) == plat::ChildProcess::Read::line)
    if (auto eq = line.find('='); eq != std::string::npos) r.said[line.substr(0, eq)] = line.substr(eq + 1);
  r.status = child->wait();
  r.err = child->errorTail();
  return r;
}

}  // namespace

// Only an absolute path read from the link counts; anything else leaves the
// folder unknown, with the reason.
TEST(OwnFolder, IsTheFolderOfTheAbsolutePathTheLinkNames) {
  TempDir tmp;
  touch(tmp / "app/lib/trovane/trovane");
  fs::create_symlink(tmp / "app/lib/trovane/trovane", tmp / "exe");
  fs::create_symlink("lib/trovane/trovane", tmp / "relative");
  fs::create_symlink((tmp / "app/lib/trovane/trovane").string() + " (deleted)", tmp / "replaced");
  touch(tmp / "plain");
  struct Case {
    const char* name;
    fs::path link;
    fs::path dir;  // empty: unknown
  } cases[] = {
      {"no link at all (no /proc)", tmp / "missing", {}},
      {"a plain file, no link", tmp / "plain", {}},
      {"a link to the executable", tmp / "exe", tmp / "app/lib/trovane"},
      {"a link naming a relative path", tmp / "relative", {}},
      {"an executable replaced while it runs", tmp / "replaced", tmp / "app/lib/trovane"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const plat::OwnFolder own = plat::ownFolder(c.link);
    EXPECT_EQ(own.dir, c.dir);
    if (c.dir.empty()) {
      EXPECT_NE(own.error.find(c.link.string()), std::string::npos) << own.error;
    } else {
      EXPECT_EQ(own.error, "");
    }
  }
}

TEST(OwnFolder, InsideATreeIsTheTreeAndBelowItWithLinksResolved) {
  TempDir tmp;
  const fs::path tree = tmp / "build";
  fs::create_directories(tree / "tests/platform");
  fs::create_directories(tmp / "build-old/tests");
  fs::create_directories(tmp / "usr/lib/trovane");
  fs::create_directory_symlink(tree / "tests", tmp / "linked-in");
  fs::create_directory_symlink(tmp / "usr/lib", tree / "linked-out");
  struct Case {
    const char* name;
    fs::path dir, tree;
    bool inside;
  } cases[] = {
      {"the tree itself", tree, tree, true},
      {"below it", tree / "tests/platform", tree, true},
      {"the tree named with a trailing slash", tree / "tests", tree / "", true},
      {"a sibling whose name starts the same", tmp / "build-old/tests", tree, false},
      {"above it", tmp.path(), tree, false},
      {"an installed copy", tmp / "usr/lib/trovane", tree, false},
      {"out of it by ..", tree / "tests/../../usr/lib", tree, false},
      {"a link from outside into it", tmp / "linked-in/platform", tree, true},
      {"a link from inside out of it", tree / "linked-out/trovane", tree, false},
      {"an unknown folder", {}, tree, false},
      {"no tree", tree / "tests", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plat::insideTree(c.dir, c.tree), c.inside);
  }
}

// A program of the build tree looks for plugins beside itself, then in the
// build's plugin folder; an installed copy (started through the link in bin/,
// as installed) beside itself only; the folder it is started from is never
// looked at.
TEST(OwnFolder, OnlyTheBuildTreesProgramsUseItsPlugins) {
  TempDir tmp;
  const fs::path probe = OWN_FOLDER_PROBE;
  const fs::path installed = tmp / "prefix/lib/trovane";
  fs::create_directories(installed);
  fs::copy_file(probe, installed / "probe");
  fs::create_directories(tmp / "prefix/bin");
  fs::create_symlink("../lib/trovane/probe", tmp / "prefix/bin/probe");
  fs::create_symlink(probe, tmp / "linked-probe");
  // The folder it is started from holds a plugin of the name looked for.
  const fs::path cwd = tmp / "started-here";
  touch(cwd / "libtrovane-probe.so");
  const std::string plugin = "libtrovane-probe.so";
  struct Case {
    const char* name;
    fs::path command;
    fs::path dir;
    bool buildTree;
  } cases[] = {
      {"in the build tree", probe, probe.parent_path(), true},
      {"through a link outside to the build tree's copy", tmp / "linked-probe", probe.parent_path(), true},
      {"an installed copy", tmp / "prefix/bin/probe", installed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProbeRun r = run(quoted(c.command.string()), cwd);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.said.at("dir"), c.dir.string());
    EXPECT_EQ(r.said.at("buildTree"), c.buildTree ? "1" : "0");
    std::string looked = (c.dir / plugin).string() + ";";
    if (c.buildTree) looked += (fs::path(BUILD_PLUGIN_DIR) / plugin).string() + ";";
    EXPECT_EQ(r.said.at("plugins"), looked);
    EXPECT_EQ(r.said.at("opened"), "0");
    EXPECT_EQ(r.said.at("error").find("started-here"), std::string::npos) << r.said.at("error");
  }
}

// Without /proc (a sandbox or a chroot), the program cannot find its own path:
// it says so, looks for no plugin anywhere (least of all in the folder it was
// started from) and a plugin's use fails with that reason.
TEST(OwnFolder, AProgramThatCannotFindItselfLoadsNothingAndSaysWhy) {
  // A private mount namespace where /proc is an empty folder.
  const std::string hideProc = "unshare -rm sh -c " + quoted("mount -t tmpfs none /proc && exec \"$0\"");
  TempDir tmp;
  if (run(hideProc + " true", tmp.path()).status != 0)
    GTEST_SKIP() << "this machine gives no private mount namespace (unshare -rm) to hide /proc in";
  const fs::path installed = tmp / "lib/trovane";
  fs::create_directories(installed);
  fs::copy_file(OWN_FOLDER_PROBE, installed / "probe");
  const fs::path cwd = tmp / "started-here";
  touch(cwd / "libtrovane-probe.so");
  touch(cwd / "bundle/main.jsbundle");
  const ProbeRun r = run(hideProc + " " + quoted((installed / "probe").string()), cwd);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.said.at("dir"), "");
  EXPECT_EQ(r.said.at("buildTree"), "0");
  EXPECT_EQ(r.said.at("plugins"), "");
  EXPECT_EQ(r.said.at("opened"), "0");
  EXPECT_EQ(r.said.at("error"), std::string("cannot find libtrovane-probe.so: ") + plat::kOwnFolderUnknown);
  EXPECT_NE(r.err.find("the program cannot find its own folder (/proc/self/exe: "), std::string::npos) << r.err;
  // Said once, however often the folder is asked for.
  EXPECT_EQ(r.err.find("cannot find its own folder", r.err.find("cannot find its own folder") + 1),
            std::string::npos)
      << r.err;
}

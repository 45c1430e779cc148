// The coalescing atomic writer: the newest snapshot wins, nothing waiting is
// lost at a flush or at the end, and a failed write leaves the old file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "TestEnv.h"
#include "platform/CoalescingWriter.h"
#include "platform/Files.h"

namespace fs = std::filesystem;

namespace {

// A gate the writer thread waits at inside a snapshot maker.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
  void wait() {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  }
  void waitEntered() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return entered; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

std::vector<std::string> leftovers(const fs::path& dir, const std::string& keep) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != keep) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace

TEST(CoalescingWriter, SnapshotsWaitingBehindABusyWriteCollapseToTheNewest) {
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "state.json";
  plat::CoalescingWriter w(file);
  Gate gate;
  w.submitLazy([&] {
    gate.wait();
    return std::string("first");
  });
  gate.waitEntered();  // the writer is busy with the first snapshot
  std::atomic<int> madeStale{0};
  for (int i = 0; i < 5; ++i)
    w.submitLazy([&, i] {
      if (i < 4) ++madeStale;
      return "lazy-" + std::to_string(i);
    });
  w.submit("newest");
  gate.release();
  w.flush();
  EXPECT_EQ(plat::readFile(file), "newest");
  EXPECT_EQ(madeStale.load(), 0);  // replaced snapshots are never even made
  EXPECT_TRUE(leftovers(dir.path(), "state.json").empty());
}

TEST(CoalescingWriter, WhatIsWaitingIsWrittenAtTheEnd) {
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "index.json";
  {
    plat::CoalescingWriter w(file);
    Gate gate;
    w.submitLazy([&] {
      gate.wait();
      return std::string("old");
    });
    gate.waitEntered();
    w.submit("last");
    gate.release();
  }  // no flush: the destructor writes the waiting snapshot before it joins
  EXPECT_EQ(plat::readFile(file), "last");
}

TEST(CoalescingWriter, WritesAndFailures) {
  struct Case {
    const char* what;
    bool async, makeParents, blockWithDirectory;
    const char* sub;  // folder under the temporary one ("" for none)
    bool written;
  };
  const Case cases[] = {
      {"in place, thread", true, false, false, "", true},
      {"in place, caller's thread", false, false, false, "", true},
      {"missing folder", true, false, false, "a/b", false},
      {"missing folder made", true, true, false, "a/b", true},
      {"a folder holds the name", true, false, true, "", false},
      {"a folder holds the name, caller's thread", false, false, true, "", false},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    const fs::path folder = *c.sub ? dir.path() / c.sub : dir.path();
    const fs::path file = folder / "prefs.json";
    if (c.blockWithDirectory) fs::create_directories(file / "x");
    std::vector<int> errors;
    plat::CoalescingWriter::Options o;
    o.async = c.async;
    o.makeParents = c.makeParents;
    o.onError = [&](int e) { errors.push_back(e); };
    {
      plat::CoalescingWriter w(file, o);
      w.submit("{\"a\":1}");
      w.flush();
      EXPECT_EQ(errors.empty(), c.written) << c.what;
      if (c.written) {
        EXPECT_EQ(plat::readFile(file), "{\"a\":1}") << c.what;
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0) << c.what;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
      } else {
        EXPECT_NE(errors.at(0), 0) << c.what;
      }
    }
    if (fs::exists(folder)) {
      EXPECT_TRUE(leftovers(folder, "prefs.json").empty()) << c.what;  // no temp files
    }
    if (c.blockWithDirectory) {
      EXPECT_TRUE(fs::is_directory(file / "x")) << c.what;  // left as it was
    }
  }
}

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "platform/Files.h"
#include "platform/UserDefaults.h"
#include "TestEnv.h"

namespace fs = std::filesystem;

TEST(UserDefaults, ValuesKeepTheirTypesAcrossARestart) {
  testsupport::TestEnv env;
  auto& d = env.defaults();
  d.set("s", "text");
  d.set("n", 2.5);
  d.set("b", true);
  d.set("dict", {{"lang", "zh"}});
  d.set("arr", {1, "two"});
  auto& again = env.reopenDefaults();
  EXPECT_EQ(again.string("s"), "text");
  EXPECT_DOUBLE_EQ(again.doubleValue("n"), 2.5);
  EXPECT_TRUE(again.boolValue("b"));
  EXPECT_EQ(again.dictionary("dict")["lang"], "zh");
  EXPECT_EQ(again.array("arr").size(), 2u);
  struct stat st {};
  ASSERT_EQ(::stat(again.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(UserDefaults, CoercionsAndWrongTypes) {
  testsupport::TestEnv env;
  auto& d = env.defaults();
  d.set("num", "1.5");
  d.set("word", "YES");
  d.set("zero", 0);
  d.set("list", {1});
  EXPECT_DOUBLE_EQ(d.doubleValue("num"), 1.5);
  EXPECT_TRUE(d.boolValue("word"));
  EXPECT_FALSE(d.boolValue("zero"));
  EXPECT_FALSE(d.string("zero").has_value());
  EXPECT_TRUE(d.dictionary("list").empty());  // not a dictionary: empty one
  EXPECT_TRUE(d.object("absent").is_null());
  d.remove("num");
  EXPECT_TRUE(d.object("num").is_null());
}

TEST(UserDefaults, LaunchArgumentsOverrideReadsButAreNeverStored) {
  testsupport::TestEnv env;
  auto& d = env.defaults();
  d.set("qvTestPlay", "stored");
  d.setArguments({"/usr/bin/trovane", "-qvTestPlay", "ABC", "-qvAutoPlay", "1", "--ignored", "x"});
  EXPECT_EQ(d.string("qvTestPlay"), "ABC");
  EXPECT_TRUE(d.boolValue("qvAutoPlay"));
  EXPECT_TRUE(d.hasArgument("qvAutoPlay"));
  EXPECT_FALSE(d.hasArgument("-ignored"));
  d.set("qvTestPlay", "new");
  EXPECT_EQ(d.string("qvTestPlay"), "ABC");
  EXPECT_EQ(env.reopenDefaults().string("qvTestPlay"), "new");
}

// A file that does not hold a JSON object is set aside with a stamp and logged,
// never overwritten: it may be the only copy of every setting. The store
// starts empty and its next write makes a new file.
TEST(UserDefaults, ADamagedFileIsSetAsideNotOverwritten) {
  testsupport::TestEnv env;
  const fs::path file = env.dataRoot() / "prefs.json";
  plat::makeDirs(file.parent_path());
  const fs::path log = env.dataRoot() / "Trovane" / "debug.log";
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"cut off", R"({"qv.subs.origin": "https://subs.example", "a": tru)"},
      {"not JSON", "garbage"},
      {"an array", R"([{"a": 1}])"},
      {"a string", R"("prefs")"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& e : fs::directory_iterator(file.parent_path()))
      if (e.is_regular_file()) fs::remove(e.path());
    fs::remove(log);
    ASSERT_TRUE(plat::writeAtomic(file, c.bytes));
    auto& d = env.reopenDefaults();
    EXPECT_TRUE(d.object("a").is_null());
    d.set("start", 1);
    d.synchronize();
    std::vector<fs::path> aside;
    for (auto& e : fs::directory_iterator(file.parent_path()))
      if (e.path().filename().string().rfind("prefs.json.corrupt-", 0) == 0) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(plat::readFile(aside[0]), c.bytes);
    EXPECT_EQ(aside[0].filename().string().size(), std::string("prefs.json.corrupt-20261216T233000Z").size());
    EXPECT_EQ(env.reopenDefaults().integer("start"), 1);
    const auto logged = plat::readFile(log);
    ASSERT_TRUE(logged);
    EXPECT_NE(logged->find("set aside as " + aside[0].filename().string()), std::string::npos) << *logged;
  }
  // A sound file stays where it is.
  auto& d = env.reopenDefaults();
  d.synchronize();
  int files = 0;
  for (auto& e : fs::directory_iterator(file.parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 2);  // the file and the one set aside by the last case
  EXPECT_EQ(d.integer("start"), 1);
}


// Damaged files one after another (within one second, as a crash loop makes
// them) each get a copy of their own: none replaces another, and the newest
// five stay.
TEST(UserDefaults, DamagedFilesInARowAreEachKept) {
  testsupport::TestEnv env;
  const fs::path file = env.dataRoot() / "prefs.json";
  plat::makeDirs(file.parent_path());
  std::vector<std::string> damaged;
  for (int i = 0; i < 7; ++i) {
    damaged.push_back("{\"only copy\": " + std::to_string(i));
    ASSERT_TRUE(plat::writeAtomic(file, damaged.back()));
    env.reopenDefaults();
  }
  std::multiset<std::string> kept;
  for (auto& e : fs::directory_iterator(file.parent_path()))
    if (e.path().filename().string().rfind("prefs.json.corrupt-", 0) == 0) kept.insert(plat::readFile(e.path()).value_or(""));
  EXPECT_EQ(kept, std::multiset<std::string>(damaged.begin() + 2, damaged.end()));
}
TEST(UserDefaults, ADamagedFileReadsAsEmptyAndWritersNeverLeaveHalfAFile) {
  testsupport::TestEnv env;
  fs::path file = env.dataRoot() / "prefs.json";
  plat::makeDirs(file.parent_path());
  ASSERT_TRUE(plat::writeAtomic(file, "{\"a\": tru"));
  auto& d = env.reopenDefaults();
  EXPECT_TRUE(d.object("a").is_null());
  d.set("start", 1);  // replaces the damaged file
  d.synchronize();
  // Many writers at once: every file state on disk is complete JSON.
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) d.set("k" + std::to_string(t), std::string(1000, 'x') + std::to_string(i));
    });
  bool allParsed = true;
  for (int i = 0; i < 200; ++i) {
    auto text = plat::readFile(file);
    if (text && nlohmann::json::parse(*text, nullptr, false).is_discarded()) allParsed = false;
  }
  for (auto& w : writers) w.join();
  EXPECT_TRUE(allParsed);
  EXPECT_EQ(env.reopenDefaults().string("k3").value().substr(1000), "49");
  // No temporary files are left behind (beside the damaged file, set aside).
  int files = 0;
  for (auto& e : fs::directory_iterator(file.parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 2);
}

TEST(UserDefaults, ChangesMadeJustBeforeTheStoreGoesReachTheDisk) {
  testsupport::TempDir dir;
  fs::path file = dir / "prefs.json";
  {
    plat::UserDefaults d(file);
    for (int i = 0; i < 100; ++i) d.set("n", i);
    d.set("last", "yes");
  }
  auto text = plat::readFile(file);
  ASSERT_TRUE(text);
  auto j = nlohmann::json::parse(*text);
  EXPECT_EQ(j["n"], 99);
  EXPECT_EQ(j["last"], "yes");
}

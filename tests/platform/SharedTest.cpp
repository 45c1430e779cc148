#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "platform/Files.h"
#include "platform/Shared.h"
#include "TestEnv.h"

namespace fs = std::filesystem;

namespace {
// Sets the locale variables for one case and restores them afterwards.
class LocaleEnv {
 public:
  LocaleEnv(const char* language, const char* lcAll, const char* lang, const char* lcMessages = nullptr) {
    for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* old = std::getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(v);
    }
    if (language) ::setenv("LANGUAGE", language, 1);
    if (lcAll) ::setenv("LC_ALL", lcAll, 1);
    if (lcMessages) ::setenv("LC_MESSAGES", lcMessages, 1);
    if (lang) ::setenv("LANG", lang, 1);
  }
  ~LocaleEnv() {
    for (auto& [k, v] : saved_) v ? (void)::setenv(k.c_str(), v->c_str(), 1) : (void)::unsetenv(k.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string slurp(const fs::path& p) { return plat::readFile(p).value_or("<missing>"); }
}  // namespace

TEST(PreferredLanguages, ComeFromTheLocaleVariables) {
  struct Case {
    const char *language, *lcAll, *lcMessages, *lang;
    std::vector<std::string> want;
  } cases[] = {
      {nullptr, nullptr, nullptr, "zh_CN.UTF-8", {"zh-CN"}},
      {"zh_TW:en", nullptr, nullptr, "en_US.UTF-8", {"zh-TW", "en", "en-US"}},
      {"zh_TW::", nullptr, nullptr, "en_US.UTF-8", {"zh-TW", "en-US"}},  // empty entries are nothing
      {nullptr, "de_DE@euro", nullptr, "zh_CN.UTF-8", {"de-DE"}},
      // LC_ALL, then LC_MESSAGES, then LANG; an empty one counts as unset.
      {nullptr, nullptr, "zh_TW.UTF-8", "en_US.UTF-8", {"zh-TW"}},
      {nullptr, "en_GB.UTF-8", "zh_TW.UTF-8", "zh_CN.UTF-8", {"en-GB"}},
      {nullptr, "", "", "zh_CN.UTF-8", {"zh-CN"}},
      // The POSIX locale is English, and LANGUAGE is ignored under it.
      {nullptr, nullptr, nullptr, "C", {"en"}},
      {nullptr, nullptr, nullptr, "C.UTF-8", {"en"}},
      {nullptr, nullptr, nullptr, "C.utf8", {"en"}},
      {nullptr, "POSIX", nullptr, nullptr, {"en"}},
      {nullptr, nullptr, nullptr, nullptr, {"en"}},
      {nullptr, nullptr, nullptr, "", {"en"}},
      {"zh_CN", nullptr, nullptr, "C.UTF-8", {"en"}},
      {"zh_CN", nullptr, nullptr, nullptr, {"en"}},
      {"zh_CN", "C", nullptr, "zh_CN.UTF-8", {"en"}},
      {"zh_CN", nullptr, "POSIX", "zh_CN.UTF-8", {"en"}},
      // A "C" entry of LANGUAGE stands for the untranslated texts.
      {"C", nullptr, nullptr, "zh_CN.UTF-8", {"en", "zh-CN"}},
      {"fr_FR:C", nullptr, nullptr, "zh_CN.UTF-8", {"fr-FR", "en", "zh-CN"}},
  };
  for (const auto& c : cases) {
    LocaleEnv env(c.language, c.lcAll, c.lang, c.lcMessages);
    EXPECT_EQ(plat::preferredLanguages(), c.want)
        << "LANGUAGE=" << (c.language ? c.language : "-") << " LC_ALL=" << (c.lcAll ? c.lcAll : "-")
        << " LC_MESSAGES=" << (c.lcMessages ? c.lcMessages : "-") << " LANG=" << (c.lang ? c.lang : "-");
  }
}

TEST(AppIsChinese, FollowsThePreferenceThenTheSystem) {
  testsupport::TestEnv env;
  struct Case {
    nlohmann::json lang;  // null: no "qv.prefs" at all
    const char* language;
    const char* sysLang;
    bool want;
  } cases[] = {
      {"zh", nullptr, "en_US.UTF-8", true},
      {"en", nullptr, "zh_CN.UTF-8", false},
      {"system", "en_GB:zh_Hans", "en_GB.UTF-8", false},
      {"", "en_GB:zh_Hans", "en_GB.UTF-8", false},
      {"ZH", "en_GB:zh_Hans", "en_GB.UTF-8", false},
      {42, "en_GB:zh_Hans", "en_GB.UTF-8", false},
      {"ZH", nullptr, "zh_HK.UTF-8", true},
      {nullptr, "zh_Hant_HK:en_US", "en_US.UTF-8", true},
      {nullptr, nullptr, "en_US.UTF-8", false},
      // The POSIX locale (and nothing set) is English; a stored choice still wins.
      {nullptr, nullptr, "C", false},
      {nullptr, nullptr, "C.UTF-8", false},
      {nullptr, nullptr, nullptr, false},
      {nullptr, "zh_CN", "C.UTF-8", false},
      {"zh", nullptr, "C.UTF-8", true},
      {"zh", nullptr, nullptr, true},
      {"system", nullptr, "POSIX", false},
      {nullptr, nullptr, "zh_CN.UTF-8", true},
  };
  for (const auto& c : cases) {
    LocaleEnv locale(c.language, nullptr, c.sysLang);
    if (c.lang.is_null())
      env.defaults().remove("qv.prefs");
    else
      env.defaults().set("qv.prefs", {{"lang", c.lang}});
    EXPECT_EQ(appIsChinese(), c.want) << c.lang.dump() << " " << (c.sysLang ? c.sysLang : "-");
    EXPECT_EQ(L("中", "en"), c.want ? "中" : "en");
  }
}

// A platform that lists no language at all gives Chinese, unless a choice is stored.
TEST(AppIsChinese, NoSystemLanguageAtAllIsChinese) {
  testsupport::TestEnv env;
  env.defaults().remove("qv.prefs");
  EXPECT_TRUE(appIsChinese({}));
  EXPECT_FALSE(appIsChinese({"en-US", "zh-CN"}));
  EXPECT_TRUE(appIsChinese({"zh-Hant-TW"}));
  env.defaults().set("qv.prefs", {{"lang", "en"}});
  EXPECT_FALSE(appIsChinese({}));
}

TEST(AppIsChinese, APreferenceChangeTakesEffectOnTheNextCall) {
  testsupport::TestEnv env;
  LocaleEnv locale(nullptr, nullptr, "en_US.UTF-8");
  EXPECT_EQ(L("中", "en"), "en");
  env.defaults().set("qv.prefs", {{"lang", "zh"}, {"other", "x"}});
  EXPECT_EQ(L("中", "en"), "中");
}

TEST(Config, UserAgentIsTheFixedMobileString) {
  EXPECT_EQ(std::string(Config::userAgent).size(), 135u);
  EXPECT_EQ(std::string(Config::userAgent).rfind("Mozilla/5.0 (iPhone;", 0), 0u);
}

TEST(DataDir, CreatesTheParentButNeverTheTarget) {
  testsupport::TestEnv env;
  plat::makeDirs(env.home() / "Documents" / "ota");
  std::ofstream(env.home() / "Documents" / "ota" / "mine.txt") << "user file";
  fs::path ota = OTA::dataDir("ota");
  EXPECT_EQ(ota, env.dataRoot() / "ota");
  EXPECT_TRUE(fs::is_directory(env.dataRoot()));
  EXPECT_FALSE(fs::exists(ota));
  // The user's own Documents folder is left alone.
  EXPECT_TRUE(fs::exists(env.home() / "Documents" / "ota" / "mine.txt"));
  EXPECT_EQ(plat::downloadRoot(), env.dataRoot() / "Trovane");
  EXPECT_TRUE(fs::is_directory(env.dataRoot() / "Trovane"));
}

TEST(DebugLog, FirstLineCreatesTheLogAndLinesAreStampedInUtc) {
  testsupport::TestEnv env;
  env.exec().setWallStart(std::chrono::system_clock::from_time_t(1706745599));  // 2024-01-31 23:59:59 UTC
  plat::setLogClock(&env.exec().clock());
  DebugHooks::log("first");
  DebugHooks::log("two\nlines");
  plat::setLogClock(nullptr);
  EXPECT_EQ(slurp(env.dataRoot() / "Trovane" / "debug.log"),
            "2024-01-31 23:59:59 +0000 first\n2024-01-31 23:59:59 +0000 two\nlines\n");
}

TEST(DebugLog, LinesFromManyThreadsLandWholeAndNoneIsLost) {
  testsupport::TestEnv env;
  DebugHooks::log("existing");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 300; ++i) DebugHooks::log("t" + std::to_string(t) + " " + std::string(200, 'a' + t));
    });
  for (auto& th : threads) th.join();
  std::ifstream in(env.dataRoot() / "Trovane" / "debug.log");
  std::string line;
  int count = 0;
  std::getline(in, line);
  EXPECT_NE(line.find("existing"), std::string::npos);
  while (std::getline(in, line)) {
    ++count;
    // "YYYY-MM-DD HH:MM:SS +0000 tN " then 200 copies of one letter.
    ASSERT_EQ(line.size(), 26u + 3u + 200u) << line;
    char c = line.back();
    EXPECT_EQ(line.substr(29), std::string(200, c));
  }
  EXPECT_EQ(count, 8 * 300);
}

// The log goes where the application says, and nowhere before it says: the
// base layer knows no store folder of its own. A folder that went is made
// again (left out of backups) with the next line.
TEST(DebugLog, GoesOnlyWhereItIsTold) {
  testsupport::TestEnv env;
  DebugHooks::setLogFile({});
  DebugHooks::log("nowhere");
  EXPECT_FALSE(fs::exists(env.dataRoot() / "Trovane"));
  const fs::path file = env.home() / "store" / "debug.log";
  DebugHooks::setLogFile(file);
  EXPECT_EQ(DebugHooks::logFile(), file);
  DebugHooks::log("one");
  EXPECT_NE(slurp(file).find(" one\n"), std::string::npos);
  fs::remove_all(env.home() / "store");
  DebugHooks::log("two");
  const std::string log = slurp(file);
  EXPECT_EQ(log.size(), 26u + 4u) << log;
  EXPECT_EQ(log.substr(26), "two\n");
  EXPECT_FALSE(fs::exists(env.dataRoot() / "Trovane"));
}

TEST(Files, AtomicWriteReplacesWholeAndFailsCleanly) {
  testsupport::TempDir dir;
  fs::path f = dir / "a.json";
  ASSERT_TRUE(plat::writeAtomic(f, "old"));
  ASSERT_TRUE(plat::writeAtomic(f, "new content"));
  EXPECT_EQ(slurp(f), "new content");
  EXPECT_FALSE(plat::writeAtomic(dir / "missing" / "b.json", "x"));
  int n = 0;
  for (auto& e : fs::directory_iterator(dir.path())) n += e.is_regular_file();
  EXPECT_EQ(n, 1);
}

// A damaged file set aside gets a name no copy has yet, also within one
// second (one stamp), and only the newest few copies of that file remain.
TEST(Files, SetAsideNeverReplacesACopyAndKeepsTheNewestFew) {
  const std::string prefix = "prefs.json.corrupt-";
  const std::string s1 = "20260101T000000Z", s2 = "20260101T000001Z", s0 = "20251231T235959Z";
  struct Step {
    std::string stamp;
    std::string name;  // the copy's expected name
  };
  // Twelve in one second (numbered past 9, where text order and number order
  // differ), then one a second later, then one from a clock set back.
  std::vector<Step> steps;
  for (int i = 1; i <= 12; ++i) steps.push_back({s1, prefix + s1 + (i == 1 ? "" : "-" + std::to_string(i))});
  steps.push_back({s2, prefix + s2});
  steps.push_back({s0, prefix + s0});
  testsupport::TempDir dir;
  const fs::path file = dir / "prefs.json";
  // Names that only look alike are not copies: they stay.
  for (const char* other : {"prefs.json.corrupt-notes.txt", "prefs.json.corrupt-20260101T000000Z-old",
                            "prefs.json.corrupt-20260101T000000Z-01", "other.json.corrupt-20250101T000000Z"})
    ASSERT_TRUE(plat::writeAtomic(dir / other, other));
  std::map<std::string, std::string> expected;  // name -> content, of every copy made
  std::vector<std::string> made;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string content = "damaged " + std::to_string(i);
    ASSERT_TRUE(plat::writeAtomic(file, content));
    const plat::SetAside aside = plat::setAside(file, prefix, steps[i].stamp);
    ASSERT_FALSE(aside.error) << aside.error.message();
    EXPECT_EQ(aside.path, dir / steps[i].name);
    EXPECT_FALSE(fs::exists(file));
    expected[steps[i].name] = content;
    made.push_back(steps[i].name);
    // Every copy that remains holds what it was given, and the newest five
    // (the one just made always among them) remain.
    std::set<std::string> copies;
    for (auto& e : fs::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      if (name.rfind(prefix, 0) != 0 || name.find("notes") != std::string::npos || name.ends_with("-old") ||
          name.ends_with("-01"))
        continue;
      copies.insert(name);
      EXPECT_EQ(plat::readFile(e.path()), expected[name]) << name;
    }
    std::set<std::string> newest;
    if (i + 1 == steps.size()) {
      // The clock went back: the new copy stays with the four newest others.
      newest = {made.back()};
      for (std::size_t k = made.size() - 5; k + 1 < made.size(); ++k) newest.insert(made[k]);
    } else {
      for (std::size_t k = made.size() > 5 ? made.size() - 5 : 0; k < made.size(); ++k) newest.insert(made[k]);
    }
    EXPECT_EQ(copies, newest);
  }
  for (const char* other : {"prefs.json.corrupt-notes.txt", "prefs.json.corrupt-20260101T000000Z-old",
                            "prefs.json.corrupt-20260101T000000Z-01", "other.json.corrupt-20250101T000000Z"})
    EXPECT_EQ(plat::readFile(dir / other), other);

  // Nothing to move: an error, and no copy is removed.
  const auto before = std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
  const plat::SetAside missing = plat::setAside(dir / "prefs.json", prefix, s2);
  EXPECT_EQ(missing.error, std::errc::no_such_file_or_directory);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), before);
}

TEST(Files, UuidsAndDigests) {
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(plat::isCanonicalUUID(plat::makeUUID()));
  for (const char* bad : {"", "index.json", "../x", "8f14e45f-ceea-467a-9af0-2b5e4b6c3f10",
                          "8F14E45F-CEEA-467A-9AF0-2B5E4B6C3F1", "8F14E45F-CEEA-467A-9AF0-2B5E4B6C3F10/",
                          "8F14E45FXCEEA-467A-9AF0-2B5E4B6C3F10"})
    EXPECT_FALSE(plat::isCanonicalUUID(bad)) << bad;
  EXPECT_TRUE(plat::isCanonicalUUID("8F14E45F-CEEA-467A-9AF0-2B5E4B6C3F10"));
  EXPECT_EQ(plat::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  testsupport::TempDir dir;
  ASSERT_TRUE(plat::writeAtomic(dir / "f", "abc"));
  EXPECT_EQ(plat::sha256HexOfFile(dir / "f"), plat::sha256Hex("abc"));
  EXPECT_FALSE(plat::sha256HexOfFile(dir / "none").has_value());
}

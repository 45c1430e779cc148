// The updater's state file, the bundle choice at each start, confirmation and status.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "TestEnv.h"
#include "app/updater/OTA.h"
#include "platform/Files.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Seeds the updater's "ota" folder with a state file and version folders, runs starts against it,
// and compares the bundle chosen and the state written back. Input reaches the updater through the
// disk: writeState() and addVersion() prepare files, start() calls OTA::bundleURL(), and
// readState() parses what is left in "state.json". Comparisons are made on parsed JSON, so spacing
// matters only where a test reads raw bytes. The decode tests skip the disk and work on
// OTA::fromJSON and OTA::toJSON directly.
class OTAStateTest : public ::testing::Test {
 protected:
  testsupport::TestEnv env;

  fs::path ota() const { return env.dataRoot() / "ota"; }
  fs::path stateFile() const { return ota() / "state.json"; }

  // Makes the folder first, because many tests seed a state before any start has created it. A
  // failed ASSERT leaves only this helper; the calling test runs on and is reported as failed.
  void writeState(const std::string& text) {
    plat::makeDirs(ota());
    ASSERT_TRUE(plat::writeAtomic(stateFile(), text));
  }
  // With both overloads in scope, a bare string literal is ambiguous, since it converts equally
  // well to std::string and to json. Callers with raw text pass a std::string.
  void writeState(const json& j) { writeState(j.dump()); }
  json readState() const {
    auto bytes = plat::readFile(stateFile());
    // A missing file becomes JSON null, which equals none of the expected state objects, so a
    // start that wrote nothing shows up as a mismatch.
    if (!bytes) return nullptr;
    return json::parse(*bytes);
  }
  // With withBundle false the folder exists but holds no "main.jsbundle", which is how a version
  // that cannot be loaded is set up.
  void addVersion(const std::string& v, bool withBundle = true) {
    plat::makeDirs(ota() / v);
    if (withBundle) {
      ASSERT_TRUE(plat::writeAtomic(ota() / v / "main.jsbundle", "bundle " + v));
    }
  }
  std::string debugLog() const {
    // A missing log reads as empty text, so the checks that nothing was logged also hold when no
    // log file was created.
    return plat::readFile(env.dataRoot() / "Trovane" / "debug.log").value_or("");
  }
  // The version a start loads, "" for the built-in bundle.
  std::string start() {
    auto url = OTA::bundleURL();
    if (!url) return "";
    EXPECT_EQ(url->filename(), "main.jsbundle");
    // The name alone is not enough: for "ota/A/main.jsbundle" the grandparent must be exactly the
    // "ota" folder, so a bundle from a nested or outside folder fails here even if its folder has
    // the expected name.
    EXPECT_EQ(url->parent_path().parent_path(), ota());
    return url->parent_path().filename().string();
  }
};

// Lays the given fields over a fresh state, for use both as input and as expected result. A null
// value removes the key, as in the "build missing" row. stateWith({}) receives JSON null, which
// has no items, and so yields the fresh state itself.
json stateWith(json fields) {
  // The build must be the running one: a start that finds another build resets the whole state,
  // and the seeded fields would be gone before the rule under test applies.
  json s = {{"trial", false}, {"trialBoots", 0}, {"bad", json::array()}, {"appBuild", OTA::build()}};
  for (auto& [k, v] : fields.items()) {
    if (v.is_null())
      s.erase(k);
    else
      s[k] = v;
  }
  return s;
}

TEST(OTAIdentity, ComesFromTheBuild) {
  EXPECT_FALSE(OTA::version().empty());
  EXPECT_FALSE(OTA::build().empty());
  // "0" would mean the build's identity never reached the library.
  EXPECT_NE(OTA::version(), "0");
  EXPECT_NE(OTA::build(), "0");
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(OTA::runtime().rfind("qv-", 0), 0u);
  EXPECT_EQ(OTA::runtime().substr(OTA::runtime().size() - 3), "-v1");
}

TEST(OTAStateDecode, ReadableOnlyWithTheRequiredKeysOfTheRightType) {
  struct Case {
    const char* text;
    bool readable;
    std::optional<std::string> current;
  };
  // The two readable rows show the tolerated differences: a null "current" counts as absent, and
  // an unknown key is ignored. A fraction is refused as a trial count, and a single non-string
  // entry makes the whole "bad" list unreadable.
  const Case cases[] = {
      {"", false, {}},
      {"not json", false, {}},
      {"[]", false, {}},
      {R"({"trial":false,"trialBoots":0})", false, {}},                          // no "bad"
      {R"({"trial":"yes","trialBoots":0,"bad":[]})", false, {}},
      {R"({"trial":false,"trialBoots":1.5,"bad":[]})", false, {}},
      {R"({"trial":false,"trialBoots":0,"bad":[1]})", false, {}},
      {R"({"trial":false,"trialBoots":0,"bad":[],"current":7})", false, {}},
      {R"({"trial":false,"trialBoots":0,"bad":[],"appBuild":false})", false, {}},
      {R"({"trial":false,"trialBoots":0,"bad":[],"current":null})", true, {}},
      {R"({"trial":true,"trialBoots":2,"bad":["x"],"current":"A","extra":{"k":1}})", true, "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // With exceptions switched off, broken text gives a discarded value instead of a throw, so
    // fromJSON has to refuse that value too.
    auto j = json::parse(c.text, nullptr, false);
    auto s = OTA::fromJSON(j);
    ASSERT_EQ(s.has_value(), c.readable);
    if (s) {
      EXPECT_EQ(s->current, c.current);
    }
  }
}

TEST(OTAStateDecode, RoundTripWritesOptionalKeysOnlyWhenPresent) {
  OTA::State s;
  s.pending = "B";
  s.trialBoots = 2;
  s.bad = {"A", "A"};
  json j = OTA::toJSON(s);
  // "current" and "appBuild" were not set and must be missing, not null. The repeated "A" stays,
  // because "bad" is a list with order and duplicates, not a set.
  EXPECT_EQ(j, json::parse(R"({"pending":"B","trial":false,"trialBoots":2,"bad":["A","A"]})"));
  EXPECT_EQ(OTA::fromJSON(j), s);
}

TEST_F(OTAStateTest, FirstStartCreatesTheFolderAndAFreshState) {
  ASSERT_FALSE(fs::exists(ota()));
  EXPECT_EQ(start(), "");
  EXPECT_TRUE(fs::is_directory(ota()));
  // The build is pasted into the JSON text without escaping, so this holds for a build without
  // quotes or backslashes.
  EXPECT_EQ(readState(), json::parse(R"({"trial":false,"trialBoots":0,"bad":[],"appBuild":")" + OTA::build() +
                                     "\"}"));
}

// One start from a given state: what loads and what the state becomes.
TEST_F(OTAStateTest, BundleChoiceTable) {
  struct Case {
    const char* name;
    json state;                          // null: no state file
    std::vector<std::string> bundles;    // version folders holding "main.jsbundle"
    std::vector<std::string> empties;    // version folders without it
    std::string loads;                   // "" for the built-in bundle
    json after;
    bool rollbackLogged = false;
  };
  const json fresh = stateWith({});
  // How the trial count runs through the rows: promotion stores 1, a start that finds 1 stores 2
  // and still loads, and a start that finds 2 rolls back. Rolling back removes "current", ends the
  // trial, sets the count to 0 and appends the name to "bad", even if it is there already. A
  // pending version without a bundle stays pending. A current version whose bundle is missing is
  // dropped without being marked bad, and its trial fields stay as they were.
  const std::vector<Case> cases = {
      {"no state", nullptr, {}, {}, "", fresh},
      {"unreadable state", json::parse(R"({"trial":false,"trialBoots":0})"), {"A"}, {}, "", fresh},
      {"pending promoted", stateWith({{"pending", "A"}}), {"A"}, {}, "A",
       stateWith({{"current", "A"}, {"trial", true}, {"trialBoots", 1}})},
      {"pending replaces a confirmed current", stateWith({{"current", "B"}, {"pending", "A"}}), {"A", "B"}, {}, "A",
       stateWith({{"current", "A"}, {"trial", true}, {"trialBoots", 1}})},
      {"pending without bundle waits", stateWith({{"current", "B"}, {"pending", "A"}}), {"B"}, {"A"}, "B",
       stateWith({{"current", "B"}, {"pending", "A"}})},
      {"second trial start", stateWith({{"current", "A"}, {"trial", true}, {"trialBoots", 1}}), {"A"}, {}, "A",
       stateWith({{"current", "A"}, {"trial", true}, {"trialBoots", 2}})},
      {"third trial start rolls back",
       stateWith({{"current", "A"}, {"pending", "C"}, {"trial", true}, {"trialBoots", 2}, {"bad", {"A"}}}), {"A"},
       {"C"}, "", stateWith({{"pending", "C"}, {"bad", {"A", "A"}}}), true},
      // A count that cannot grow any further is past the limit, not wrapped round.
      {"trial count at its largest value",
       stateWith({{"current", "A"}, {"trial", true}, {"trialBoots", std::numeric_limits<std::int64_t>::max()}}),
       {"A"}, {}, "", stateWith({{"bad", {"A"}}}), true},
      {"confirmed current", stateWith({{"current", "A"}, {"bad", {"X"}}}), {"A"}, {}, "A",
       stateWith({{"current", "A"}, {"bad", {"X"}}})},
      {"current bundle missing", stateWith({{"current", "A"}, {"trial", true}, {"trialBoots", 1}}), {}, {"A"}, "",
       stateWith({{"trial", true}, {"trialBoots", 1}})},
      {"build changed", stateWith({{"current", "A"}, {"pending", "B"}, {"bad", {"X"}}, {"appBuild", "old-build"}}),
       {"A", "B"}, {}, "", fresh},
      {"build missing", stateWith({{"current", "A"}, {"appBuild", nullptr}}), {"A"}, {}, "", fresh},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(ota(), ec);
    // The log outlives the "ota" folder, so it is removed as well; otherwise the rollback line of
    // one row would be found by the next.
    fs::remove(env.dataRoot() / "Trovane" / "debug.log", ec);
    if (!c.state.is_null()) writeState(c.state);
    for (const auto& v : c.bundles) addVersion(v);
    for (const auto& v : c.empties) addVersion(v, false);

    EXPECT_EQ(start(), c.loads);
    EXPECT_EQ(readState(), c.after);
    if (c.rollbackLogged) {
      const std::string log = debugLog();
      // The leading space and the line break pin the message to the end of a log line, so a longer
      // version name starting with "A" would not match.
      EXPECT_NE(log.find(" ota rollback A\n"), std::string::npos) << log;
    } else {
      EXPECT_EQ(debugLog().find("ota rollback"), std::string::npos);
    }
    // Version folders are never removed by a start.
    for (const auto& v : c.bundles) EXPECT_TRUE(fs::exists(ota() / v / "main.jsbundle"));
  }
}

// A state file written by someone else: names that could never have been
// installed count as absent (nothing outside "ota" is ever loaded) and the
// trial count is kept within its range.
TEST_F(OTAStateTest, HostileStateTable) {
  // Bundles a hostile name could reach: beside "ota", in the temporary folder,
  // and in a nested folder inside "ota".
  const fs::path outside = env.dataRoot() / "outside";
  plat::makeDirs(outside);
  // The outside bundles have to exist. A missing bundle also leads to the built-in one, so without
  // these files a name that was followed would still pass the row.
  ASSERT_TRUE(plat::writeAtomic(outside / "main.jsbundle", "evil"));
  testsupport::TempDir elsewhere;
  ASSERT_TRUE(plat::writeAtomic(elsewhere / "main.jsbundle", "evil"));
  const std::string absolute = elsewhere.path().string();
  const std::int64_t veryNegative = std::numeric_limits<std::int64_t>::min();

  struct Case {
    const char* name;
    json state;
    std::string loads;  // "" for the built-in bundle
    json after;
  };
  // Joining a path with an absolute name discards the left side, so such a "current" would leave
  // "ota" altogether. In the rows with a refused name the key is removed from the file, not just
  // skipped, and a refused pending name does not stop a good current one from loading. The
  // explicit length 3 keeps the NUL inside the string. The lowest possible count is treated as 0
  // and stored as 1 after the start.
  const std::vector<Case> cases = {
      {"absolute current", stateWith({{"current", absolute}}), "", stateWith({})},
      {"absolute pending", stateWith({{"pending", absolute}}), "", stateWith({})},
      {"current up and out", stateWith({{"current", "../outside"}}), "", stateWith({})},
      {"pending up and out", stateWith({{"pending", "../outside"}}), "", stateWith({})},
      {"pending two up", stateWith({{"pending", "../.."}, {"current", "A"}}), "A",
       stateWith({{"current", "A"}})},
      {"nested current", stateWith({{"current", "A/sub"}}), "", stateWith({})},
      {"dot current", stateWith({{"current", "."}}), "", stateWith({})},
      {"hidden current", stateWith({{"current", ".A"}}), "", stateWith({})},
      {"state file as current", stateWith({{"current", "state.json"}}), "", stateWith({})},
      {"NUL in current", stateWith({{"current", std::string("A\0x", 3)}}), "", stateWith({})},
      {"very long current", stateWith({{"current", std::string(300, 'A')}}), "", stateWith({})},
      {"very negative trial count",
       stateWith({{"current", "A"}, {"trial", true}, {"trialBoots", veryNegative}}), "A",
       stateWith({{"current", "A"}, {"trial", true}, {"trialBoots", 1}})},
      {"trial count far past the limit",
       stateWith({{"current", "A"}, {"trial", true}, {"trialBoots", 1000}}), "",
       stateWith({{"bad", {"A"}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(ota(), ec);
    writeState(c.state);
    addVersion("A");
    // ".A" and "A/sub" get real bundles, so their rows can fail only because of the name.
    addVersion(".A");
    addVersion("A/sub");
    EXPECT_EQ(start(), c.loads);
    EXPECT_EQ(readState(), c.after);
    EXPECT_TRUE(fs::exists(outside / "main.jsbundle"));
  }

  // A very negative count still ends the trial after the usual number of starts.
  fs::remove_all(ota());
  writeState(stateWith({{"current", "A"}, {"trial", true}, {"trialBoots", veryNegative}}));
  addVersion("A");
  // The stored count goes to 1, then 2, and the third start rolls back.
  EXPECT_EQ(start(), "A");
  EXPECT_EQ(start(), "A");
  EXPECT_EQ(start(), "");
  EXPECT_EQ(readState(), stateWith({{"bad", {"A"}}}));
}

TEST_F(OTAStateTest, UnconfirmedVersionRunsTwiceThenTheBuiltInBundleLoads) {
  writeState(stateWith({{"pending", "A"}}));
  addVersion("A");
  EXPECT_EQ(start(), "A");
  EXPECT_EQ(start(), "A");
  EXPECT_EQ(start(), "");
  // The fourth start finds neither a current nor a pending version; it must not add "A" to "bad"
  // again or log a second rollback.
  EXPECT_EQ(start(), "");
  EXPECT_EQ(readState(), stateWith({{"bad", {"A"}}}));
  const std::string log = debugLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.substr(log.size() - std::string(" ota rollback A\n").size()), " ota rollback A\n");
  EXPECT_EQ(log.find("ota rollback"), log.rfind("ota rollback"));  // logged once
}

TEST_F(OTAStateTest, ConfirmedVersionKeepsLoadingWithoutCounting) {
  writeState(stateWith({{"pending", "A"}}));
  addVersion("A");
  EXPECT_EQ(start(), "A");
  // Confirming ends the trial and sets the count back from 1 to 0, while "current" stays. The four
  // starts below exceed the trial limit, so they would roll back if counting went on.
  OTA::markGood();
  EXPECT_EQ(readState(), stateWith({{"current", "A"}}));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(start(), "A");
  EXPECT_EQ(readState(), stateWith({{"current", "A"}}));
}

TEST_F(OTAStateTest, ConcurrentStartsLoseNoCount) {
  // Two starts of a version on trial overlap (staying below the roll-back
  // limit); each round both must be counted, while status reads run beside them.
  addVersion("A");
  for (int round = 0; round < 24; ++round) {
    // Starting from 0, two counted starts give 2, which still loads. If both threads read the same
    // old count, one update would be lost and the file would say 1.
    writeState(stateWith({{"current", "A"}, {"trial", true}, {"trialBoots", 0}}));
    std::vector<std::thread> pool;
    for (int t = 0; t < 2; ++t)
      pool.emplace_back([] {
        OTA::bundleURL();
        OTA::status();
      });
    for (auto& t : pool) t.join();
    ASSERT_EQ(readState()["trialBoots"], 2) << "round " << round;
  }
}

TEST_F(OTAStateTest, MarkGoodWritesNothingWithoutATrial) {
  OTA::markGood();
  EXPECT_FALSE(fs::exists(stateFile()));

  // Written by another encoder: the bytes must stay exactly as they are.
  const std::string text = "{ \"current\" : \"A\", \"trial\" : false, \"trialBoots\" : 0, \"bad\" : [ ] }";
  // Decoding and dumping this text again would drop its spaces, so any rewrite shows in the byte
  // comparison.
  writeState(text);
  OTA::markGood();
  EXPECT_EQ(plat::readFile(stateFile()), text);

  writeState(std::string("{\"trial\":true}"));  // unreadable
  OTA::markGood();
  EXPECT_EQ(plat::readFile(stateFile()), "{\"trial\":true}");
}

TEST_F(OTAStateTest, StatusReportsTheStateAndTheOwnBuild) {
  // Absent names are reported as empty strings, not left out or null.
  json expectedFresh = {{"runtime", OTA::runtime()}, {"current", ""},  {"pending", ""},
                        {"trial", false},           {"bad", json::array()}, {"appVersion", OTA::version()},
                        {"appBuild", OTA::build()}};
  EXPECT_EQ(OTA::status(), expectedFresh);
  EXPECT_FALSE(fs::exists(stateFile()));  // the status never writes

  // The foreign build would make a start reset this state. The status reports the stored names as
  // they are, but gives the running build instead of the stored one.
  writeState(stateWith({{"current", "A"}, {"pending", "B"}, {"trial", true}, {"trialBoots", 2},
                        {"bad", {"X"}}, {"appBuild", "other"}}));
  const std::string before = *plat::readFile(stateFile());
  json s = OTA::status();
  EXPECT_EQ(s["current"], "A");
  EXPECT_EQ(s["pending"], "B");
  EXPECT_EQ(s["trial"], true);
  EXPECT_EQ(s["bad"], json({"X"}));
  EXPECT_EQ(s["appBuild"], OTA::build());
  // Seven keys, the same number as in the fresh report above, which has no trial count.
  EXPECT_EQ(s.size(), 7u);
  EXPECT_EQ(plat::readFile(stateFile()), before);
}

}  // namespace

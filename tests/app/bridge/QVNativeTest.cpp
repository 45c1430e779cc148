/*
 * Drives the script-facing module by method name against fakes of the engine, player, subtitles,
 * updater and host, then checks what reached them and what came back through promises and events.
 * An accepted call enters the module's own queue, and main-thread methods go on from there to the
 * test's executor, so the fixture drains the queue first and runs the executor second. Throttling
 * follows the executor's clock, which the tests move by hand to name exact milliseconds. Installs
 * run on background jobs instead, so those tests wait on the promise or hold the updater at a
 * gate. Preferences, per-title keys and playback notifications live outside the module, and the
 * tests read or write them directly.
 */
#include "app/bridge/QVNative.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>

#include "BridgeFakes.h"
#include "TestEnv.h"
#include "app/ServiceAdapters.h"
#include "platform/Files.h"
#include "platform/NotificationCenter.h"
#include "platform/Shared.h"
#include "subtitles/pipeline/SubtitleManager.h"

namespace {

using bridge::Json;
using bridge::QVNative;
using namespace std::chrono_literals;

// Builds an item whose fields agree with each other. With the defaults, 4 of 10 segments give 4000
// bytes and a progress of 0.4, numbers the dictionary test relies on.
bridge::ItemInfo item(const std::string& id, const std::string& status = "downloading",
                      std::int64_t total = 10, std::int64_t completed = 4) {
  bridge::ItemInfo i;
  i.id = id;
  i.title = "Title " + id;
  i.pageURL = "https://example.com/" + id;
  i.status = status;
  i.total = total;
  i.completed = completed;
  i.bytes = completed * 1000;
  i.duration = 60;
  // A total of 0 gives progress 0 rather than a division of 0 by 0, whose NaN would not compare
  // equal to anything.
  i.progress = total > 0 ? double(completed) / double(total) : 0;
  i.createdAtMs = 1.7e12;
  return i;
}

// Owns the fakes, whose plain addresses the module receives, so they have to outlive it. Members
// are destroyed in reverse order of declaration, which makes the order of the fields below part of
// the fixture's contract.
class QVNativeTest : public ::testing::Test {
 protected:
  QVNativeTest() {
    // Copied into a string because the pointer from getenv may no longer hold the old value once
    // setenv has replaced it.
    if (const char* lang = std::getenv("LANG")) savedLang = lang;
    ::setenv("LANGUAGE", "en_GB:zh_CN", 1);
    ::setenv("LANG", "en_GB.UTF-8", 1);  // LANGUAGE counts under a locale other than C
    host = std::make_shared<fakes::Host>();
    module = QVNative::create(host, {&downloads, &player, &subs, &updater, &jobs}, env.exec());
  }
  ~QVNativeTest() override {
    // The module goes first, while the fakes it points to are alive. Running the executor
    // afterwards lets main-thread work it left behind finish before those fakes are destroyed.
    module.reset();
    env.exec().runPending();
    ::unsetenv("LANGUAGE");
    if (savedLang)
      ::setenv("LANG", savedLang->c_str(), 1);
    else
      ::unsetenv("LANG");
  }
  // Empty means LANG was not set at all, so the destructor unsets it again instead of leaving an
  // empty value.
  std::optional<std::string> savedLang;

  // Runs the call through the module's queue and the main executor.
  void settle() {
    // The order matters: draining the queue is what puts main-thread work on the executor. The
    // other way round, that work would still be pending when the test looks at the fakes.
    module->drainQueue();
    env.exec().runPending();
  }
  void call(const std::string& method, Json args) {
    // A failed ASSERT returns from this helper only. The test that called it goes on, without the
    // settle() below.
    ASSERT_TRUE(module->invoke(method, args)) << method;
    settle();
  }
  // Returns the value a promise was resolved with. It uses EXPECT because ASSERT cannot be used in
  // a function that returns a value. The answer has to arrive within one settle(), which is why
  // the installs that run on background jobs do not go through here.
  Json ask(const std::string& method, Json args = Json::array()) {
    fakes::Answer a;
    EXPECT_TRUE(module->invoke(method, args, a.promise())) << method;
    settle();
    EXPECT_TRUE(a.settled()) << method;
    return a.value();
  }
  Json listed(const std::string& id) {
    // The loop keeps the temporary array alive until it ends, and the match is returned as a copy.
    // An id that is not in the list gives null.
    for (const auto& d : ask("list"))
      if (d["id"] == id) return d;
    return nullptr;
  }
  // Takes the list events out of the host's record, so each call sees just those sent since the
  // previous one. Tests also call it and ignore the result to discard the events of the setup.
  std::vector<fakes::Host::Event> lists() { return host->take(QVNative::kDownloadsChanged); }

  // Declared first and so destroyed last: the constructor and destructor bodies both use its
  // executor.
  testsupport::TestEnv env;
  fakes::Downloads downloads;
  fakes::Player player;
  fakes::Subtitles subs;
  fakes::Updater updater;
  // The application's background jobs: joined before the updater goes.
  plat::BackgroundJobs jobs{"test.jobs", 2};
  std::shared_ptr<fakes::Host> host;
  // Declared last, so even without the explicit reset it would be destroyed before the objects it
  // was given.
  std::shared_ptr<QVNative> module;
};

// ---- the export table --------------------------------------------------------------

TEST_F(QVNativeTest, ExportsTheMethodTableConstantsAndEvents) {
  // Three views of one table, each in table order: all names, those that answer through a promise,
  // and those that stay on the module queue. Vector equality also compares the order, so moving a
  // method breaks this test as much as renaming one.
  std::vector<std::string> names;
  std::vector<std::string> promises;
  std::vector<std::string> moduleQueue;
  for (const auto& m : QVNative::methods()) {
    names.push_back(m.name);
    if (m.promise) promises.push_back(m.name);
    if (!m.onMain) moduleQueue.push_back(m.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "setPref", "list", "enqueue", "resume", "pause", "pauseAll", "resumeAll",
                       "remove", "play", "freeSpace", "otaStatus", "otaInstall", "otaMarkGood",
                       "log", "resetPosition", "setPosition", "genSubs", "setSubsPref",
                       "setSubsSize", "subsPrefs", "reload"}));
  EXPECT_EQ(promises, (std::vector<std::string>{"list", "enqueue", "freeSpace", "otaStatus",
                                                "otaInstall", "subsPrefs"}));
  // These six stay on the module queue; the other fifteen of the 21 go on to the main thread.
  EXPECT_EQ(moduleQueue, (std::vector<std::string>{"setPref", "freeSpace", "otaStatus",
                                                   "otaInstall", "otaMarkGood", "log"}));
  EXPECT_EQ(QVNative::supportedEvents(),
            (std::vector<std::string>{"QVDownloadsChanged", "QVOTAProgress"}));
  Json described = QVNative::describeMethods();
  ASSERT_EQ(described.size(), 21u);
  // Index 15 counts from zero in the name list above: setPref is 0, log is 13 and setPosition is
  // 15.
  EXPECT_EQ(described[15], Json({{"name", "setPosition"},
                                 {"args", {"string", "number", "number", "boolean"}},
                                 {"promise", false}}));
}

TEST_F(QVNativeTest, ConstantsAreASnapshotOfPreferencesAndLaunchArguments) {
  // Set after the module was created, yet expected below: the constants are read when constants()
  // is called, not at creation.
  env.defaults().set("qv.prefs", {{"lang", "en"}, {"tab", "2"}});
  env.defaults().setArguments({"-qvTestTitle", "Some Show", "-qvStartTab", "library"});
  Json c = module->constants();
  EXPECT_EQ(c.size(), 8u);
  EXPECT_EQ(c["locale"], "en-GB");
  EXPECT_EQ(c["appVersion"], "1.2.3");
  EXPECT_EQ(c["appBuild"], "42");
  EXPECT_EQ(c["runtime"], "qv-test-v1");
  EXPECT_EQ(c["otaProgress"], true);
  EXPECT_EQ(c["watchProgress"], true);
  EXPECT_EQ(c["prefs"], Json({{"lang", "en"}, {"tab", "2"}}));
  // The six debug keys are present in any case. A launch argument that was not given shows as an
  // empty string, so a script need not test for a missing key.
  EXPECT_EQ(c["debug"], Json({{"testEp", ""},
                              {"testTitle", "Some Show"},
                              {"testGroup", ""},
                              {"testShow", ""},
                              {"startTab", "library"},
                              {"testDetail", ""}}));
  // The POSIX locale speaks English (LANGUAGE is ignored under it); no
  // "qv.prefs": an empty dictionary.
  ::setenv("LC_ALL", "C", 1);
  env.defaults().remove("qv.prefs");
  // The same module answers differently the second time, so nothing from the first call was kept.
  Json bare = module->constants();
  ::unsetenv("LC_ALL");
  EXPECT_EQ(bare["locale"], "en");
  EXPECT_EQ(bare["prefs"], Json::object());
}

TEST_F(QVNativeTest, RefusesCallsWhoseArgumentsDoNotFit) {
  struct Case {
    const char* method;
    Json args;
  };
  // Each row breaks one rule: an unknown name, a string or null for a number, a key that is not a
  // string, a missing or surplus argument, a single string where a list is due, a wrong element
  // inside a list, a string for a boolean, an asset that is not an object, and a number for the
  // language.
  const Case cases[] = {
      {"nope", Json::array()},
      {"setSubsSize", {"x"}},
      {"setSubsSize", {nullptr}},
      {"setPref", {1, nullptr}},
      {"setPref", {"k"}},
      {"enqueue", {"https://a/x.m3u8", Json::object()}},
      {"enqueue", {{"https://a/x.m3u8", 3}, Json::object()}},
      {"remove", {"id"}},
      {"setPosition", {"id", 1, 2, "yes"}},
      {"otaInstall", {"https://u", "s", "v", {"asset"}}},
      {"list", {1}},
      {"genSubs", {{"a"}, 5}},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(module->invoke(c.method, c.args)) << c.method << " " << c.args.dump();
  // Refusal is more than the false return. Settling gives wrongly queued work the chance to run,
  // so the untouched fakes below prove that nothing was queued.
  settle();
  EXPECT_TRUE(downloads.calls.empty());
  EXPECT_EQ(subs.size, 1);
}

// ---- queues -------------------------------------------------------------------------

TEST_F(QVNativeTest, MainThreadMethodsRunOnMainInCallOrder) {
  // The explicit Json::array calls for "remove" are needed: in a braced list, a pair that starts
  // with a string reads as a key and its value, so the ids c and d would turn into an object. The
  // "log" call belongs to the module queue and sits in between to show that it does not disturb
  // the order of its neighbours.
  std::vector<std::pair<std::string, Json>> calls = {
      {"pause", {"a"}},   {"log", {"between"}}, {"resume", {"b"}},
      {"pauseAll", Json::array()}, {"remove", Json::array({Json::array({"c", "d"})})}, {"resumeAll", Json::array()},
  };
  for (auto& [m, a] : calls) ASSERT_TRUE(module->invoke(m, a));
  // Only the module queue runs here, which separates the two stages: the calls have been passed
  // on, but nothing has touched the engine yet.
  module->drainQueue();
  EXPECT_TRUE(downloads.calls.empty()) << "main-thread work waits for the main executor";
  env.exec().runPending();
  // One "remove" with two ids becomes two engine calls, in the order of the ids.
  EXPECT_EQ(downloads.calls, (std::vector<std::string>{"pause:a", "resume:b", "pauseAll",
                                                       "remove:c", "remove:d", "resumeAll"}));
  EXPECT_TRUE(downloads.allOnMain);
}

TEST_F(QVNativeTest, ReloadAsksTheHostFromTheMainThread) {
  // The script passes no argument; the reason "ota" that the host receives comes from the module.
  call("reload", Json::array());
  EXPECT_EQ(host->reloads, std::vector<std::string>{"ota"});
  EXPECT_TRUE(host->reloadOnMain);
}

// ---- enqueue ---------------------------------------------------------------------------

TEST_F(QVNativeTest, EnqueueTakesTitleAndPageFromMetaWithFallbacks) {
  struct Case {
    Json meta;
    std::string title, pageURL;
  };
  // A title or page address that is not a string counts as missing, and an empty title also falls
  // back to "Video". A bad value in meta does not refuse the call, unlike a bad argument.
  const Case cases[] = {
      {Json::object(), "Video", ""},
      {{{"title", 5}, {"pageURL", false}}, "Video", ""},
      {{{"title", ""}, {"pageURL", "https://p/1"}}, "Video", "https://p/1"},
      {{{"title", "Ep 1"}, {"pageURL", "https://p/2"}, {"group", "g"}}, "Ep 1", "https://p/2"},
  };
  for (const auto& c : cases) {
    downloads.starts.clear();
    Json answer = ask("enqueue", {{"https://cdn/a.m3u8"}, c.meta});
    ASSERT_EQ(downloads.starts.size(), 1u);
    EXPECT_EQ(downloads.starts[0].title, c.title) << c.meta.dump();
    EXPECT_EQ(downloads.starts[0].pageURL, c.pageURL) << c.meta.dump();
    // The fallbacks apply to the separate title and page fields. The meta object itself is handed
    // on unchanged, wrong types included.
    EXPECT_EQ(downloads.starts[0].meta, c.meta);
    EXPECT_EQ(downloads.starts[0].candidates, std::vector<std::string>{"https://cdn/a.m3u8"});
    // No listed item can supply a title here, so the answer repeats the one handed to the engine.
    EXPECT_EQ(answer, Json({{"result", "started"}, {"id", ""}, {"title", c.title}}));
  }
}

TEST_F(QVNativeTest, EnqueueAnswersTheCaseNameTheItemIdAndItsTitle) {
  downloads.list.resize(1);
  downloads.list[0].id = "4F1C0A52-0000-4000-8000-000000000001";
  downloads.list[0].title = "First video";
  downloads.list[0].pageURL = "https://p/done";
  downloads.list[0].status = "done";
  // The engine names an item that is already listed. The answer then carries that item's title,
  // "First video", and not the "Second video" sent with the call.
  downloads.answer = {"alreadyDone", "4F1C0A52-0000-4000-8000-000000000001"};
  EXPECT_EQ(ask("enqueue", {{"https://cdn/a.m3u8"}, {{"pageURL", "https://p/done"}, {"title", "Second video"}}}),
            Json({{"result", "alreadyDone"}, {"id", "4F1C0A52-0000-4000-8000-000000000001"}, {"title", "First video"}}));
}

// A page address keys one title. Asked to, the module changes nothing and
// answers "busy" when the page's title is waiting, downloading or paused with
// other playlist addresses; a failed or finished title, the same addresses, or
// a script that does not ask go ahead. Without a title of its own, a page's
// title keeps the one it has.
TEST_F(QVNativeTest, EnqueueAsksBeforeReplacingARunningTitlesAddressesAndKeepsItsTitle) {
  // The addresses the listed title holds in each case. A row that sends exactly these has nothing
  // to replace and goes ahead even while the title is downloading.
  const std::vector<std::string> held = {"https://cdn/a.m3u8"};
  struct Case {
    std::string status;
    std::vector<std::string> candidates;
    Json meta;  // besides the page address
    bool busy;
    std::string title;  // handed to the engine when it goes ahead
  };
  const Json asking = {{"askBeforeReplacing", true}};
  const Json askingTitled = {{"askBeforeReplacing", true}, {"title", "Second video"}};
  // The "probing" row keeps the held address and adds a second one, which already counts as a
  // different set. The row with "yes" shows that the flag has to be the boolean true; a string is
  // treated as not asking.
  const Case cases[] = {
      {"downloading", {"https://cdn/b.m3u8"}, askingTitled, true, ""},
      {"queued", {"https://cdn/b.m3u8"}, asking, true, ""},
      {"probing", {"https://cdn/a.m3u8", "https://cdn/b.m3u8"}, asking, true, ""},
      {"paused", {"https://cdn/b.m3u8"}, asking, true, ""},
      {"downloading", held, askingTitled, false, "Second video"},
      {"downloading", {"https://cdn/b.m3u8"}, {{"askBeforeReplacing", false}}, false, "First video"},
      {"downloading", {"https://cdn/b.m3u8"}, {{"askBeforeReplacing", "yes"}}, false, "First video"},
      {"downloading", {"https://cdn/b.m3u8"}, Json::object(), false, "First video"},
      {"failed", {"https://cdn/b.m3u8"}, asking, false, "First video"},
      {"failed", {"https://cdn/b.m3u8"}, {{"askBeforeReplacing", true}, {"title", ""}}, false, "First video"},
      {"failed", {"https://cdn/b.m3u8"}, askingTitled, false, "Second video"},
      {"done", {"https://cdn/b.m3u8"}, asking, false, "First video"},
  };
  for (const auto& c : cases) {
    const std::string where = c.status + " " + c.meta.dump();
    // The unrelated item comes first, so picking the first entry instead of matching the page
    // address would answer with "OTHER".
    downloads.list.resize(2);
    downloads.list[0].id = "OTHER";
    downloads.list[0].pageURL = "https://p/other";
    downloads.list[0].title = "Other";
    downloads.list[1].id = "FIRST";
    downloads.list[1].title = "First video";
    downloads.list[1].pageURL = "https://p/1";
    downloads.list[1].status = c.status;
    downloads.list[1].completed = 8;
    downloads.list[1].total = 30;
    downloads.list[1].candidates = held;
    // What the fake engine replies when a start reaches it. A busy answer must come from the
    // module itself, without this reply.
    downloads.answer = {"resumed", "FIRST"};
    downloads.starts.clear();
    Json meta = c.meta;
    meta["pageURL"] = "https://p/1";
    Json candidates = c.candidates;
    const Json answer = ask("enqueue", {candidates, meta});
    if (c.busy) {
      EXPECT_TRUE(downloads.starts.empty()) << where;
      // The answer describes the running title so that the script can ask about it: its own title
      // even where the call sent another, plus its status and progress, here 8 of 30.
      EXPECT_EQ(answer, Json({{"result", "busy"}, {"id", "FIRST"}, {"title", "First video"}, {"status", c.status},
                              {"completed", 8}, {"total", 30}}))
          << where;
      continue;
    }
    // ASSERT rather than EXPECT, because the lines below index the first start and would read past
    // the end of an empty list.
    ASSERT_EQ(downloads.starts.size(), 1u) << where;
    EXPECT_EQ(downloads.starts[0].title, c.title) << where;
    EXPECT_EQ(downloads.starts[0].candidates, c.candidates) << where;
    EXPECT_EQ(answer.value("result", ""), "resumed") << where;
  }
}

// ---- preferences --------------------------------------------------------------------------

TEST_F(QVNativeTest, SetPrefWritesTheDictionaryAndTheNextTextFollowsIt) {
  // L picks its first text for Chinese and its second for English, and it follows the stored
  // "lang" from the next call on, without a restart or a new module.
  call("setPref", {"lang", "zh"});
  EXPECT_EQ(env.defaults().object("qv.prefs"), Json({{"lang", "zh"}}));
  EXPECT_EQ(L("中文", "English"), "中文");
  call("setPref", {"lang", "en"});
  EXPECT_EQ(L("中文", "English"), "English");
  call("setPref", {"theme", "dark"});
  // Null removes the key instead of storing a null, so the dictionary keeps just the theme.
  call("setPref", {"lang", nullptr});
  EXPECT_EQ(env.defaults().object("qv.prefs"), Json({{"theme", "dark"}}));
  // The system languages (en-GB first) decide again.
  EXPECT_EQ(L("中文", "English"), "English");
}

// Removing a key that is not there still writes: with no dictionary stored, an empty one appears,
// and an existing one keeps its content.
TEST_F(QVNativeTest, SetPrefWithNullForAnAbsentKeyWritesTheDictionaryBack) {
  ASSERT_TRUE(env.defaults().object("qv.prefs").is_null());
  call("setPref", {"missing", nullptr});
  EXPECT_EQ(env.defaults().object("qv.prefs"), Json::object());
  env.defaults().set("qv.prefs", {{"a", "1"}});
  call("setPref", {"missing", nullptr});
  EXPECT_EQ(env.defaults().object("qv.prefs"), Json({{"a", "1"}}));
}

// ---- the item dictionary and the per-title keys ---------------------------------------------

TEST_F(QVNativeTest, ItemDictionaryHasFixedKeysAndOnlyPresentOptionalOnes) {
  // An item with none of the optional values, compared as a whole below, so a key that slips in
  // without a value fails the test.
  auto bare = item("A", "queued", 0, 0);
  bare.retryable = false;  // without an error it says nothing
  auto full = item("B", "failed");
  full.error = "HTTP 404";
  full.retryable = false;
  full.group = "show";
  full.groupTitle = "The Show";
  full.episode = "E2";
  full.episodeOrder = 2;
  full.poster = "https://img/p.jpg";
  downloads.list = {bare, full};
  // Speed, eta and subtitle progress come from lookups by id and not from the item. A has no entry
  // in these tables: its speed becomes 0, while the eta and subs keys are left out.
  downloads.speedTable = {{"B", 2048.5}};
  downloads.etas = {{"B", 33.0}};
  subs.statuses = {{"B", 0.25}};
  // The viewing state is stored per title under a prefix followed by the id, apart from the
  // engine's list.
  env.defaults().set("pos-B", 12.5);
  env.defaults().set("watched-B", true);
  env.defaults().set("played-B", 1.7e12 + 5);

  Json list = ask("list");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], Json({{"id", "A"},
                           {"title", "Title A"},
                           {"pageURL", "https://example.com/A"},
                           {"status", "queued"},
                           {"total", 0},
                           {"completed", 0},
                           {"bytes", 0},
                           {"duration", 60.0},
                           {"progress", 0.0},
                           {"createdAt", 1.7e12},
                           {"speed", 0.0}}));
  Json b = list[1];
  EXPECT_EQ(b["speed"], 2048.5);
  // An exact comparison works here, since dividing 4 by 10 rounds to the same double as the
  // literal 0.4.
  EXPECT_EQ(b["progress"], 0.4);
  EXPECT_EQ(b["error"], "HTTP 404");
  EXPECT_EQ(b["retryable"], false);
  EXPECT_EQ(b["group"], "show");
  EXPECT_EQ(b["groupTitle"], "The Show");
  EXPECT_EQ(b["episode"], "E2");
  EXPECT_EQ(b["episodeOrder"], 2);
  EXPECT_EQ(b["poster"], "https://img/p.jpg");
  EXPECT_EQ(b["eta"], 33.0);
  EXPECT_EQ(b["position"], 12.5);
  EXPECT_EQ(b["watched"], true);
  EXPECT_EQ(b["lastPlayed"], 1.7e12 + 5);
  EXPECT_EQ(b["subs"], 0.25);
  // The 11 keys that A also has, plus 12 optional ones: error, retryable, group, groupTitle,
  // episode, episodeOrder, poster, eta, position, watched, lastPlayed and subs.
  EXPECT_EQ(b.size(), 23u);
  for (const char* hidden : {"sourceURL", "candidates", "needsReplan", "audioLang"})
    EXPECT_FALSE(b.contains(hidden));
}

TEST_F(QVNativeTest, PerTitleKeysOnlyCountWhenTheyHoldTheRightKindOfValue) {
  downloads.list = {item("A")};
  struct Case {
    Json pos, watched, played;
    bool hasPosition, hasWatched, hasLastPlayed;
  };
  // Position and last played have to be numbers above zero, and watched has to be the boolean
  // true. Otherwise the key is missing from the dictionary, rather than present as 0 or false.
  const Case cases[] = {
      {0.0, false, 0.0, false, false, false},
      {-3.0, nullptr, -1.0, false, false, false},
      {"12", "true", "5", false, false, false},  // strings are not numbers or truth values
      {0.5, true, 1.0, true, true, true},
  };
  for (const auto& c : cases) {
    env.defaults().set("pos-A", c.pos);
    env.defaults().set("watched-A", c.watched);
    env.defaults().set("played-A", c.played);
    Json a = listed("A");
    EXPECT_EQ(a.contains("position"), c.hasPosition) << c.pos;
    EXPECT_EQ(a.contains("watched"), c.hasWatched) << c.watched;
    EXPECT_EQ(a.contains("lastPlayed"), c.hasLastPlayed) << c.played;
  }
}

TEST_F(QVNativeTest, SetPositionAndResetPositionWriteTheKeysAndAnnounceIt) {
  downloads.list = {item("A")};
  // Counts the announcements. Three setPosition calls and one resetPosition make the 4 expected at
  // the end, so clearing a position is announced like setting one.
  int posted = 0;
  auto token = plat::NotificationCenter::shared().observe(plat::kPlaybackChanged,
                                                          [&](const Json&) { ++posted; });
  call("setPosition", {"A", 42.5, 1.7e12, true});
  Json a = listed("A");
  EXPECT_EQ(a["position"], 42.5);
  EXPECT_EQ(a["watched"], true);
  EXPECT_EQ(a["lastPlayed"], 1.7e12);

  // Zero seconds, not watched, playedMs 0: position and watched go, lastPlayed stays.
  call("setPosition", {"A", 0, 0, false});
  a = listed("A");
  EXPECT_FALSE(a.contains("position"));
  EXPECT_FALSE(a.contains("watched"));
  EXPECT_EQ(a["lastPlayed"], 1.7e12);
  // The keys are gone from the store itself, not kept as 0 and false and filtered out when the
  // list is built.
  EXPECT_TRUE(env.defaults().object("pos-A").is_null());
  EXPECT_TRUE(env.defaults().object("watched-A").is_null());

  // Gives the reset something to remove. The playedMs of 0 again leaves the earlier time alone,
  // and the reset does not touch it either.
  call("setPosition", {"A", 7, 0, true});
  call("resetPosition", {"A"});
  a = listed("A");
  EXPECT_FALSE(a.contains("position"));
  EXPECT_FALSE(a.contains("watched"));
  EXPECT_EQ(a["lastPlayed"], 1.7e12);
  EXPECT_EQ(posted, 4);
}

// ---- playback and subtitles -------------------------------------------------------------------

TEST_F(QVNativeTest, PlayPresentsOnlyKnownItems) {
  downloads.list = {item("A")};
  call("play", {"A", {"B", "C"}});
  // An unknown id is not an argument error: the call is accepted, since call() asserts that, and
  // then presents nothing.
  call("play", {"missing", Json::array()});
  EXPECT_EQ(player.presented, std::vector<std::string>{"A"});
}

TEST_F(QVNativeTest, GenSubsForcesOnlyTheFiveLanguagesSpelledExactly) {
  struct Case {
    Json lang;
    std::optional<std::string> expect;
  };
  // A recognised code is passed on and forces a new run. "fr", the upper-case "YUE" and the empty
  // string are not refused; they behave like null, with no language and no force.
  const Case cases[] = {
      {nullptr, std::nullopt}, {"yue", "yue"}, {"zh", "zh"},   {"ja", "ja"},
      {"fr", std::nullopt},    {"YUE", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    subs.enqueued.clear();
    call("genSubs", {{"X", "Y"}, c.lang});
    const bool force = c.expect.has_value();
    // The ids are queued one by one in the order given, each with the same language and force.
    EXPECT_EQ(subs.enqueued, (std::vector<fakes::Subtitles::Enqueue>{{"X", c.expect, force},
                                                                     {"Y", c.expect, force}}))
        << c.lang;
  }
}

TEST_F(QVNativeTest, SetSubsPrefAutoQueuesEveryFinishedItemUnforced) {
  downloads.list = {item("A", "done"), item("B", "downloading"), item("C", "done")};
  struct Case {
    std::string key;
    bool value;
    std::vector<std::string> queued;
    bool show, autoGen;
  };
  // The rows build on each other, because the fake keeps its settings: show and autoGen both start
  // as true, and each row expects what the earlier ones left. Turning "auto" on queues the
  // finished A and C but not B, which is still downloading. Keys are compared exactly, so "AUTO"
  // and "other" change nothing.
  const Case cases[] = {
      {"auto", false, {}, true, false},
      {"auto", true, {"A", "C"}, true, true},
      {"AUTO", true, {}, true, true},
      {"show", false, {}, false, true},
      {"other", false, {}, false, true},
  };
  for (const auto& c : cases) {
    subs.enqueued.clear();
    call("setSubsPref", {c.key, c.value});
    std::vector<std::string> queued;
    for (const auto& e : subs.enqueued) {
      queued.push_back(e.id);
      EXPECT_FALSE(e.force);
      EXPECT_FALSE(e.lang.has_value());
    }
    EXPECT_EQ(queued, c.queued) << c.key << " " << c.value;
    EXPECT_EQ(subs.show, c.show) << c.key;
    EXPECT_EQ(subs.autoGen, c.autoGen) << c.key;
  }
}

TEST_F(QVNativeTest, SubsPrefsAnswersTheFiveValues) {
  subs.show = false;
  // Differs from the fake's starting size of 1, so the answer has to come from the current
  // settings.
  subs.size = 2;
  EXPECT_EQ(ask("subsPrefs"),
            Json({{"supported", true}, {"show", false}, {"auto", true}, {"lastError", ""}, {"size", 2}}));
  subs.error = "model missing";
  EXPECT_EQ(ask("subsPrefs")["lastError"], "model missing");
}

// Through the real subtitle manager, which keeps the level within 0...2.
TEST_F(QVNativeTest, SetSubsSizeTakesTheIntegerValueAndTheManagerClampsIt) {
  SubtitleManager manager;
  services::SubtitlesAdapter real(manager);
  // A second module on the same host and executor. It is declared after the manager and the
  // adapter, so it is destroyed before them.
  auto m = QVNative::create(host, {&downloads, &player, &real, &updater, &jobs}, env.exec());
  struct Case {
    double level;
    long long stored;
  };
  // The fraction is cut off, not rounded: 1.9 gives 1 and 0.99 gives 0. Then the range applies, so
  // 5 gives 2 and -3.5 gives 0. 1e300 fits no integer type, and a plain cast of it is undefined in
  // C++, so the value has to be limited before or during the conversion.
  for (const Case c : {Case{5, 2}, Case{1.9, 1}, Case{0.99, 0}, Case{-3.5, 0}, Case{2, 2},
                       Case{1e300, 2}}) {
    // Written out because call() and settle() drive the fixture's module, not this one.
    ASSERT_TRUE(m->invoke("setSubsSize", {c.level}));
    m->drainQueue();
    env.exec().runPending();
    EXPECT_EQ(SubtitleManager::sizeLevel(), c.stored) << c.level;
  }
}

// ---- module-queue methods -------------------------------------------------------------------------

TEST_F(QVNativeTest, LogKeepsTheFirst600UserPerceivedCharacters) {
  // Clusters of several code points each: e + combining acute, a family emoji
  // joined by ZWJ, a flag, and a Chinese character.
  const std::string clusters[] = {"e\xCC\x81", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9"
                                               "\xE2\x80\x8D\xF0\x9F\x91\xA7",
                                  "\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3", "\xE4\xB8\xAD"};
  // The four clusters together take 10 code points and 32 bytes. The 600 that are kept are 150
  // such rounds, or 1500 code points and 4800 bytes, so a limit counted in bytes or code points
  // would cut elsewhere, perhaps in the middle of an emoji.
  std::string msg, expected;
  for (int i = 0; i < 1000; ++i) {
    msg += clusters[i % 4];
    if (i < 600) expected += clusters[i % 4];
  }
  call("log", {msg});
  call("log", {"short"});
  auto log = plat::readFile(plat::downloadRoot() / "debug.log");
  ASSERT_TRUE(log);
  std::istringstream lines(*log);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  // The text of a line follows the marker " js ", four characters long. What precedes it is left
  // unchecked.
  auto js = first.find(" js ");
  ASSERT_NE(js, std::string::npos) << first;
  EXPECT_EQ(first.substr(js + 4), expected);
  EXPECT_TRUE(second.ends_with(" js short")) << second;
}

TEST_F(QVNativeTest, FreeSpaceStatusAndMarkGoodRunOnTheModuleQueue) {
  Json space = ask("freeSpace");
  EXPECT_TRUE(space.is_number_integer());
  EXPECT_GT(space.get<std::int64_t>(), 0);
  // The module hands the updater's status on as it is, without reshaping it.
  EXPECT_EQ(ask("otaStatus"), updater.status());
  call("otaMarkGood", Json::array());
  EXPECT_EQ(updater.marks, 1);
}

TEST_F(QVNativeTest, OtaInstallWithAnAddressThatDoesNotParseIsRejectedAtOnce) {
  for (const char* url : {"", "not an address"}) {
    fakes::Answer a;
    // The call is accepted because its arguments have the right types. The unusable address is
    // reported through the promise, not through the return value.
    ASSERT_TRUE(module->invoke("otaInstall", {url, "abc", "2", Json::array()}, a.promise()));
    module->drainQueue();
    ASSERT_TRUE(a.settled()) << "rejected on the module queue, before any task";
    EXPECT_EQ(a.code(), "bad_url");
    EXPECT_EQ(a.message(), "bad url");
  }
  EXPECT_EQ(updater.installs, 0);
}

TEST_F(QVNativeTest, OtaInstallReportsProgressWithoutListenersAndSettles) {
  fakes::Answer ok;
  Json assets = {{{"path", "assets/a.png"}, {"url", "https://u/a.png"}, {"size", 3}}};
  ASSERT_TRUE(module->invoke("otaInstall", {"https://u/main.jsbundle", "abc", "2", assets},
                             ok.promise()));
  // Waits for the background job, since settle() covers only the module queue and the main
  // executor.
  ASSERT_TRUE(ok.wait());
  EXPECT_EQ(ok.value(), true);
  // No script has started observing, yet the progress events below were sent: unlike the download
  // list, they do not depend on it.
  EXPECT_FALSE(module->listening());
  // Taken without a settle() in between, so both events must have reached the host by the time the
  // wait is over.
  auto progress = host->take(QVNative::kOTAProgress);
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].body, Json({{"received", 10}, {"total", 100}}));
  EXPECT_EQ(progress[1].body, Json({{"received", 100}, {"total", 100}}));
  // Non-string values of an asset are dropped, not passed on.
  EXPECT_EQ(updater.lastAssets,
            (std::vector<bridge::UpdaterPort::Asset>{{{"path", "assets/a.png"}, {"url", "https://u/a.png"}}}));

  // An updater failure passes its own text on as the message under the code "ota", which a script
  // can tell apart from "bad_url".
  updater.failWith = "sha256 mismatch";
  fakes::Answer bad;
  ASSERT_TRUE(module->invoke("otaInstall", {"https://u/main.jsbundle", "abc", "3", Json::array()},
                             bad.promise()));
  ASSERT_TRUE(bad.wait());
  EXPECT_EQ(bad.code(), "ota");
  EXPECT_EQ(bad.message(), "sha256 mismatch");
}

TEST_F(QVNativeTest, AnInstallOutlivingTheModuleStillSettlesAndItsProgressStops) {
  // The first promise tells the test that the install has begun, the second holds it there. The
  // gate may run just once, because setting the same promise twice throws.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  updater.gate = [&entered, released] {
    entered.set_value();
    released.wait();
  };
  fakes::Answer answer;
  ASSERT_TRUE(module->invoke("otaInstall", {"https://u/main.jsbundle", "abc", "2", Json::array()},
                             answer.promise()));
  // Without this wait the module could be destroyed before the install had started, and the test
  // would no longer cover an install that outlives it.
  entered.get_future().wait();
  module.reset();  // the page went away while the install runs
  env.exec().runPending();
  release.set_value();
  ASSERT_TRUE(answer.wait());
  EXPECT_EQ(answer.value(), true);
  // The answer does not need the module, but progress does: what the updater reports after the
  // module has gone is dropped.
  EXPECT_TRUE(host->take(QVNative::kOTAProgress).empty());
}

// The install runs on the application's background jobs (no thread of its own
// that could outlive the updater): stopping them waits for it, and after the
// stop an install is refused instead of starting.
TEST_F(QVNativeTest, InstallsRunOnTheApplicationsJobsWhichWaitForThem) {
  std::promise<void> entered;
  std::atomic<bool> released{false};
  updater.gate = [&] {
    entered.set_value();
    while (!released) std::this_thread::yield();
  };
  fakes::Answer running;
  ASSERT_TRUE(module->invoke("otaInstall", {"https://u/main.jsbundle", "abc", "2", Json::array()},
                             running.promise()));
  entered.get_future().wait();
  // The install occupies a thread of the shared pool, which is what lets stopping the pool wait
  // for it.
  EXPECT_EQ(jobs.threadCount(), 1u);
  // On its own thread because stop() blocks until the install ends, and the install ends only
  // after this thread opens the gate. Calling stop() directly here would never return.
  std::thread quit([&] { jobs.stop(); });  // as the application quits
  released = true;
  quit.join();
  ASSERT_TRUE(running.settled()) << "the pool was joined only after the install ended";
  EXPECT_EQ(running.value(), true);

  // An install that did start now would otherwise call the gate again and set the promise a second
  // time.
  updater.gate = nullptr;
  fakes::Answer late;
  ASSERT_TRUE(module->invoke("otaInstall", {"https://u/main.jsbundle", "abc", "3", Json::array()},
                             late.promise()));
  // Draining the queue is enough here: the refusal comes from the module queue, since no job is
  // left to wait for.
  module->drainQueue();
  ASSERT_TRUE(late.settled());
  EXPECT_EQ(late.code(), "ota");
  // Still 1 from the first install, so the refused one never reached the updater.
  EXPECT_EQ(updater.installs, 1);
}

// ---- observation ------------------------------------------------------------------------------------

TEST_F(QVNativeTest, StartSendsTheCurrentListOnce) {
  downloads.list = {item("A"), item("B"), item("C")};
  module->startObserving();
  settle();
  auto events = lists();
  ASSERT_EQ(events.size(), 1u);
  // The event carries the whole list, all three items, and not just a change.
  EXPECT_EQ(events[0].body.size(), 3u);
  env.exec().advance(2s);
  EXPECT_TRUE(lists().empty()) << "no second event without a change";
}

TEST_F(QVNativeTest, BurstOfChangesIsThrottledNewestWins) {
  downloads.list = {item("A")};
  module->startObserving();
  settle();
  ASSERT_EQ(lists().size(), 1u);
  // Longer than both throttle intervals, so the initial list no longer holds back what follows.
  env.exec().advance(1s);  // quiet: the next change goes out at once

  // 50 speed changes within one second.
  for (int i = 1; i <= 50; ++i) {
    downloads.speedTable["A"] = i;
    downloads.changed();
    if (i == 1) {
      auto leading = lists();
      ASSERT_EQ(leading.size(), 1u) << "the first change of a burst goes out at once";
      EXPECT_EQ(leading[0].body[0]["speed"], 1.0);
    }
    env.exec().advance(20ms);
  }
  env.exec().advance(2s);
  auto rest = lists();
  // The 1 stands for the leading event, which was already taken inside the loop.
  EXPECT_LE(rest.size() + 1, 3u);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().body[0]["speed"], 50.0) << "the newest state wins";
}

TEST_F(QVNativeTest, ThrottleIntervalsAre500And800Milliseconds) {
  downloads.list = {item("A")};
  module->startObserving();
  settle();
  lists();
  env.exec().advance(1s);

  downloads.changed();  // leading
  downloads.changed();  // held
  // Checked without running the executor: a list change is reported directly from changed() when
  // the throttle is open.
  EXPECT_EQ(lists().size(), 1u);
  // 499 ms and then 1 ms pin the interval from both sides: a shorter one would send too early, a
  // longer one would still be silent.
  env.exec().advance(499ms);
  EXPECT_TRUE(lists().empty());
  env.exec().advance(1ms);
  EXPECT_EQ(lists().size(), 1u);

  env.exec().advance(1s);
  auto& nc = plat::NotificationCenter::shared();
  nc.post(plat::kPlaybackChanged);
  // Playback changes go through the notification center, and their event is looked for after the
  // main executor has run, unlike the list changes above.
  env.exec().runPending();
  EXPECT_EQ(lists().size(), 1u);
  nc.post(plat::kPlaybackChanged);
  // Brings the second change into the throttle before the clock moves, so that the 800 ms are
  // measured from the first event.
  env.exec().runPending();
  env.exec().advance(799ms);
  EXPECT_TRUE(lists().empty());
  env.exec().advance(1ms);
  EXPECT_EQ(lists().size(), 1u);
}

TEST_F(QVNativeTest, NothingIsSentAfterStop) {
  downloads.list = {item("A")};
  module->startObserving();
  settle();
  lists();
  downloads.changed();  // held in the throttle when the stop comes
  downloads.changed();
  module->stopObserving();
  settle();
  plat::NotificationCenter::shared().post(plat::kPlaybackChanged);
  // Two seconds exceed both intervals, so a held change that survived the stop would have been
  // sent by now.
  env.exec().advance(2s);
  EXPECT_EQ(downloads.observers, 0);
  EXPECT_TRUE(lists().size() <= 1u);  // at most the leading one before the stop
  downloads.changed();
  plat::NotificationCenter::shared().post(plat::kPlaybackChanged);
  env.exec().advance(2s);
  EXPECT_TRUE(lists().empty());
}

TEST_F(QVNativeTest, StopBeforeTheStartsMainThreadPartLeavesNoSubscription) {
  downloads.list = {item("A")};
  module->startObserving();
  module->stopObserving();
  // Start and stop were both called before the main executor ran, so the main-thread part of the
  // start runs only here. It must notice the stop that has come since, or it would subscribe with
  // nobody left to end it.
  settle();
  EXPECT_EQ(downloads.observers, 0);
  plat::NotificationCenter::shared().post(plat::kPlaybackChanged);
  env.exec().advance(2s);
  // The initial list is not sent either, as the observation had ended before it could begin.
  EXPECT_TRUE(lists().empty());
}

TEST_F(QVNativeTest, StartStopStartKeepsExactlyOnePairOfSubscriptions) {
  downloads.list = {item("A")};
  for (int round = 0; round < 3; ++round) {
    // No settle() inside the loop, so the main-thread parts of all these calls pile up and run
    // together later. Just the last start may take effect; otherwise several subscriptions would
    // exist side by side.
    module->startObserving();
    module->stopObserving();
  }
  module->startObserving();
  settle();
  // The engine's subscription can be counted directly. The one for playback changes has no counter
  // here and is judged by the events that follow.
  EXPECT_EQ(downloads.observers, 1);
  EXPECT_EQ(lists().size(), 1u);
  env.exec().advance(1s);
  plat::NotificationCenter::shared().post(plat::kPlaybackChanged);
  env.exec().runPending();
  EXPECT_EQ(lists().size(), 1u) << "one playback change, one event";
  env.exec().advance(1s);
  downloads.changed();
  EXPECT_EQ(lists().size(), 1u) << "one list change, one event";

  // Alternating start and stop with the main thread running in between.
  module->stopObserving();
  // Here the stop takes full effect before the next start, which has to subscribe afresh and again
  // end up with one.
  settle();
  module->startObserving();
  settle();
  EXPECT_EQ(downloads.observers, 1);
}

TEST_F(QVNativeTest, ModuleGoingAwayEndsItsObservation) {
  downloads.list = {item("A")};
  module->startObserving();
  settle();
  lists();
  // No stopObserving() comes before this: destroying the module has to end the subscriptions on
  // its own.
  module.reset();
  // The count is read after the main executor has run, so the module may finish unsubscribing
  // there.
  env.exec().runPending();
  EXPECT_EQ(downloads.observers, 0);
  downloads.changed();
  env.exec().advance(2s);
  EXPECT_TRUE(lists().empty());
}

}  // namespace

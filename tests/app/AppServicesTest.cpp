/*
 * Checks what the script side and the web view get from stored downloads: the files the loopback
 * server may serve, the item records the bridge returns, and the bundle the app loads. Most tests
 * run real code over a temporary folder, with a real DownloadManager or LocalServer, while fakes
 * stand in for the player, subtitles, updater and host. Bridge calls do not finish by themselves:
 * a test calls invoke, then drainQueue, then runPending on the environment's executor, and only
 * then reads the answer. The cross-version test repeats that round trip for each language and
 * compares both the answer and the saved index with one table of rows.
 */
#include "app/AppServices.h"

#include <gtest/gtest.h>

#include "BridgeFakes.h"
#include "TestEnv.h"
#include "downloads/StoredTitle.h"
#include "app/updater/OTA.h"
#include "app/bridge/QVNative.h"
#include "app/shell/SceneDelegate.h"
#include "downloads/DownloadManager.h"
#include "platform/Files.h"
#include "platform/Http.h"
#include "playback/server/LocalServer.h"
#include "store/LibraryStore.h"

namespace {

using bridge::Json;

// A finished item as the store holds it: the loopback server serves what its
// plan names and nothing else of its folder.
TEST(AppServicesTest, LoopbackServerServesOnlyWhatThePlanNames) {
  testsupport::TempDir dir;
  // The id is both the folder's name under the root and the first part of the request path further
  // down.
  const std::string id = "0C6F4E2A-1B7D-4C58-9A51-3E2F7D9B8A10";
  const auto folder = dir.path() / id;
  ASSERT_TRUE(plat::makeDirs(folder));
  DLPlan plan;
  plan.playlistURL = "https://media.example/v/index.m3u8";
  plan.localPlaylist = "#EXTM3U\n";
  // In aux and segments alike, the first string is the remote address and the second the local
  // file name. Only the second may show up in the served names.
  plan.aux = {{"https://media.example/k", "key0.bin"}, {"https://media.example/i.mp4", "init0.mp4"}};
  plan.segments = {{"https://media.example/0.m4s", "seg00000.m4s"},
                   {"https://media.example/1.m4s", "seg00001.m4s"}};
  ASSERT_TRUE(plat::writeAtomic(folder / "plan.json", encodePlan(plan)));
  // Seven files go to disk. The last two, subs.en.json and seg00002.m4s, are not in the plan, so
  // when they are refused later it cannot be because they are missing.
  for (const char* f : {"index.m3u8", "key0.bin", "init0.mp4", "seg00000.m4s", "seg00001.m4s",
                        "subs.en.json", "seg00002.m4s"})
    ASSERT_TRUE(plat::writeAtomic(folder / f, "bytes"));

  const auto served = services::servedFilesOf(dir.path(), id);
  ASSERT_TRUE(served);
  // Vectors compare in order, so this also fixes the sequence: the playlist first, then the aux
  // files, then the segments as the plan lists them.
  EXPECT_EQ(served->names, (std::vector<std::string>{"index.m3u8", "key0.bin", "init0.mp4",
                                                     "seg00000.m4s", "seg00001.m4s"}));
  // The watched file is not among the served names: plan.json decides what is served, yet a
  // request for it gets 404 below.
  EXPECT_EQ(served->watch, "plan.json");
  EXPECT_FALSE(services::servedFilesOf(dir.path(), "not-an-id"));
  // This id has the right form but no folder yet. The next lines give it a folder with cut-off
  // JSON as its plan, so the same id is then refused for a different reason.
  EXPECT_FALSE(services::servedFilesOf(dir.path(), "1C6F4E2A-1B7D-4C58-9A51-3E2F7D9B8A10"));
  ASSERT_TRUE(plat::makeDirs(dir.path() / "1C6F4E2A-1B7D-4C58-9A51-3E2F7D9B8A10"));
  ASSERT_TRUE(plat::writeAtomic(dir.path() / "1C6F4E2A-1B7D-4C58-9A51-3E2F7D9B8A10" / "plan.json", "{"));
  EXPECT_FALSE(services::servedFilesOf(dir.path(), "1C6F4E2A-1B7D-4C58-9A51-3E2F7D9B8A10"))
      << "a broken plan serves nothing";

  LocalServer::Options o;
  o.root = dir.path();
  // The init-capture gives the callback its own copy of the root path, so it holds no reference to
  // a local of this test.
  o.servedFiles = [root = dir.path()](const std::string& item) {
    return services::servedFilesOf(root, item);
  };
  LocalServer server(o);
  // Port 0 means the server did not come up. The assertion stops the test there, since the probes
  // below would have nothing to talk to.
  const std::uint16_t port = server.ensureReadyBlocking(id + "/index.m3u8");
  ASSERT_NE(port, 0);
  const std::string token = server.accessToken();
  // The three files expected to give 404 exist on disk and are asked for with the same token as
  // the others, so the status can only come from the list of served names.
  const std::pair<std::string, long> cases[] = {
      {"index.m3u8", 200}, {"key0.bin", 200}, {"init0.mp4", 200}, {"seg00001.m4s", 200},
      {"plan.json", 404}, {"subs.en.json", 404}, {"seg00002.m4s", 404},
  };
  plat::HttpSession http;
  for (const auto& [file, status] : cases)
    EXPECT_EQ(LocalServer::httpProbe(http, port, id + "/" + file, token), status) << file;
}

TEST(AppServicesTest, ItemInfoConvertsTheStoredRecord) {
  DownloadItem it;
  it.id = "0C6F4E2A-1B7D-4C58-9A51-3E2F7D9B8A10";
  it.title = "T";
  it.pageURL = "https://p/1";
  it.status = DLStatus::paused;
  // With a total of 0 a plain division would give 0/0, which is NaN. NaN equals nothing, so the
  // progress check below would fail if the zero case were not handled on its own.
  it.total = 0;
  it.completed = 0;
  it.createdAt = 0;  // 2001-01-01 00:00:00 UTC
  it.group = "g";
  it.episodeOrder = 3;
  it.audioLang = "ja";
  auto i = services::itemInfo(it);
  EXPECT_EQ(i.status, "paused");
  EXPECT_EQ(i.progress, 0.0);
  // Stored times count seconds from 2001 while the script side wants milliseconds from 1970. The
  // two starting points are 978307200 seconds apart, which times 1000 gives this value.
  EXPECT_EQ(i.createdAtMs, 978307200000.0);
  EXPECT_EQ(i.group, "g");
  EXPECT_EQ(i.episodeOrder, 3);
  EXPECT_FALSE(i.error.has_value());

  it.total = 8;
  it.completed = 2;
  it.createdAt = 10.5;
  it.status = DLStatus::downloading;
  i = services::itemInfo(it);
  // 2 of 8 is 0.25, which a double holds exactly, so comparing with equality is sound here.
  EXPECT_EQ(i.progress, 0.25);
  // 10.5 seconds add 10500 ms to the 978307200000 above, so fractions of a second must survive the
  // conversion.
  EXPECT_EQ(i.createdAtMs, 978307210500.0);
  EXPECT_EQ(i.status, "downloading");
}

// Gives each test a real manager over its own temporary data folder. The manager is declared after
// env and is therefore destroyed first, while the environment it works in still exists.
class RealManagerTest : public ::testing::Test {
 protected:
  RealManagerTest() {
    DownloadManager::Deps deps;
    deps.root = env.dataRoot() / "Trovane";
    deps.asyncSaves = false;
    manager = std::make_unique<DownloadManager>(deps);
    // Runs whatever building the manager queued, so that a test does not mistake start-up work for
    // a change of its own.
    env.exec().runPending();
  }
  testsupport::TestEnv env;
  std::unique_ptr<DownloadManager> manager;
};

TEST_F(RealManagerTest, ObserveReportsThePairOnceThenEveryChange) {
  services::DownloadsAdapter downloads(*manager);
  int calls = 0;
  auto sub = downloads.observe([&] { ++calls; });
  // Checked before any runPending: the first report has to come from within observe itself, not
  // from queued work.
  EXPECT_EQ(calls, 1) << "one call for the current list and speeds together";
  manager->start({"https://cdn.example/a.m3u8"}, "A", "https://p/a");
  env.exec().runPending();
  // A lower bound, because one start may lead to several changes and their number is not part of
  // the contract.
  EXPECT_GE(calls, 2);
  // Dropping the subscription must end the reports. The second start below is a real change that
  // would raise the count if the callback were still attached.
  sub.reset();
  const int before = calls;
  manager->start({"https://cdn.example/b.m3u8"}, "B", "https://p/b");
  env.exec().runPending();
  EXPECT_EQ(calls, before);
}

TEST_F(RealManagerTest, EnqueueAndListThroughTheBridge) {
  services::DownloadsAdapter downloads(*manager);
  fakes::Player player;
  fakes::Subtitles subs;
  fakes::Updater updater;
  auto host = std::make_shared<fakes::Host>();
  // The module gets bare pointers to the adapter and the fakes, so these locals must outlive it.
  // They are declared before it for that reason.
  auto module = bridge::QVNative::create(host, {&downloads, &player, &subs, &updater}, env.exec());

  fakes::Answer first;
  // The braces build a two-element array: a list with one address, then an object, because each of
  // its inner pairs begins with a string. No title is sent, which is why the list later shows
  // "Video".
  ASSERT_TRUE(module->invoke("enqueue", {{"https://cdn.example/a.m3u8"}, {{"pageURL", "https://p/a"}, {"episodeOrder", 4}}},
                             first.promise()));
  module->drainQueue();
  env.exec().runPending();
  // The answer is read only once it has settled, hence an assertion that stops the test.
  ASSERT_TRUE(first.settled());
  EXPECT_EQ(first.value()["result"], "started");
  const std::string id = first.value()["id"];
  EXPECT_TRUE(store::isItemId(id)) << id;

  fakes::Answer list;
  ASSERT_TRUE(module->invoke("list", Json::array(), list.promise()));
  module->drainQueue();
  env.exec().runPending();
  ASSERT_EQ(list.value().size(), 1u);
  Json item = list.value()[0];
  EXPECT_EQ(item["id"], id);
  EXPECT_EQ(item["title"], "Video");
  EXPECT_EQ(item["episodeOrder"], 4);
  // Nothing is known about the segments yet, so the total is 0, the progress is 0 and not NaN, and
  // "eta" is left out altogether instead of being null.
  EXPECT_EQ(item["total"], 0);
  EXPECT_EQ(item["progress"], 0.0);
  EXPECT_FALSE(item.contains("eta"));
  // The clock gives seconds and the item milliseconds. The check allows a minute either way.
  const double nowMs = env.exec().clock().wallSeconds() * 1000.0;
  EXPECT_NEAR(item["createdAt"].get<double>(), nowMs, 60'000.0);
  // Releases the module first and then runs what that queued, while the services it points to are
  // still alive.
  module.reset();
  env.exec().runPending();
}

// A title's state and failure as each version stores them in "index.json",
// read by this version: the item dictionary the script side gets (in both
// languages), what this version stores again, and what an earlier version
// makes of that. A failure kept as a code is said in the language of now;
// words an earlier version stored are shown as they are, never translated by
// their look. A title that needs repair is done, with the repair text and
// "repair"; a done title with an error is how earlier versions stored one.
TEST(AppServicesTest, StoredStatesAndErrorsAcrossVersions) {
  const std::string repairEn =
      "Some of its files are missing or incomplete. Resume downloads just those; the rest still plays.";
  const std::string repairZh = "部分文件缺失或不完整。点击「继续」只重新下载缺少的部分，其余照常可以播放。";
  // This pair serves two rows: once as plain words an earlier version stored, which stay Chinese
  // even in English, and once as the text of the code notAPlaylist, which follows the language.
  const std::string notPlaylistEn =
      "Invalid playlist (not m3u8). A playlist address ends in .m3u8 or is what the page's player loads";
  const std::string notPlaylistZh = "视频列表格式不对 (不是 m3u8)。播放列表地址以 .m3u8 结尾，或是网页播放器加载的地址";
  struct Row {
    const char* name;
    // Spliced as raw text into the middle of a JSON object, so it must be complete key-value pairs
    // with no comma at either end.
    std::string stored;  // the element's status and failure keys as some version wrote them
    const char* status;  // "status" in the dictionary
    bool repair;
    // Equal for rows whose words are kept as stored, different where the text is made anew for
    // each language.
    std::string en, zh;   // "error" in the dictionary ("" for none)
    bool retryable;       // false: "retryable": false in the dictionary
    bool coded;           // kept as a code (its words follow the language)
  };
  // Where a known code is stored, its "error" is just "x", so an "x" in the output would show that
  // the code was ignored. Values fill the text: "503" becomes HTTP 503, and 1073741824 bytes, 1024
  // cubed, is shown as 1 GiB. An unknown code, or one with values that do not fit it, falls back
  // to the stored words and is saved without a code.
  const Row rows[] = {
      {"earlier version's words", R"("status":"failed","error":"Server error HTTP 500")", "failed", false,
       "Server error HTTP 500", "Server error HTTP 500", true, false},
      {"earlier version's words in Chinese, no Resume",
       R"("status":"failed","error":")" + notPlaylistZh + R"(","retryable":false)", "failed", false, notPlaylistZh,
       notPlaylistZh, false, false},
      {"words that only look like a text of ours", R"("status":"failed","error":"Server error HTTP 500!")",
       "failed", false, "Server error HTTP 500!", "Server error HTTP 500!", true, false},
      {"a code", R"("status":"failed","error":"x","errorCode":"serverErrorRetryLater","errorValues":["503"])",
       "failed", false, "Server error HTTP 503. Click Resume later to retry",
       "服务器错误 HTTP 503，稍后点击「继续」重试", true, true},
      {"a code with a size, no Resume",
       R"("status":"failed","error":"x","errorCode":"segmentTooLarge","errorValues":["1073741824"],"retryable":false)",
       "failed", false, "A segment is larger than 1 GiB: this is not a video segment",
       "有个分段大于 1 GiB：这不是视频分段", false, true},
      {"a code without values", R"("status":"failed","error":"x","errorCode":"notAPlaylist","retryable":false)",
       "failed", false, notPlaylistEn, notPlaylistZh, false, true},
      {"a newer version's code: its words", R"("status":"failed","error":"Disk on fire","errorCode":"diskOnFire")",
       "failed", false, "Disk on fire", "Disk on fire", true, false},
      {"a code with values it does not take: the words",
       R"("status":"paused","error":"Network lost","errorCode":"networkLost","errorValues":["1"])", "paused", false,
       "Network lost", "Network lost", true, false},
      {"needs repair", R"("status":"done","error":"x","needsRepair":true)", "done", true, repairEn, repairZh, true,
       false},
      {"earlier version's repair mark", R"("status":"done","error":")" + repairZh + R"(")", "done", true, repairEn,
       repairZh, true, false},
      {"an older build's repair mark",
       R"("status":"done","error":"This title's files are missing or damaged. Remove it and download it again.",)"
       R"("retryable":false)",
       "done", true, repairEn, repairZh, true, false},
      {"done", R"("status":"done")", "done", false, "", "", true, false},
      {"a repair mark on a paused title is none", R"("status":"paused","needsRepair":true)", "paused", false, "", "",
       true, false},
  };
  testsupport::TestEnv env;
  const auto root = env.dataRoot() / "Trovane";
  // Pads the row number to the 12 digits of the id's last group, so row 3 ends in 000000000003.
  // Each row gets a distinct id of the usual form.
  const auto idOf = [](std::size_t k) {
    const std::string n = std::to_string(k);
    return "0C6F4E2A-1B7D-4C58-9A51-" + std::string(12 - n.size(), '0') + n;
  };
  // Elements are written in row order, which lets the loops below use the same k for the row, the
  // dictionary, the saved element and the manager's item.
  std::string index = "[";
  for (std::size_t k = 0; k < std::size(rows); ++k)
    index += std::string(k ? "," : "") + R"({"id":")" + idOf(k) + R"(","title":"t","pageURL":"https://p/)" +
             std::to_string(k) + R"(","sourceURL":"","candidates":[],)" + rows[k].stored +
             R"(,"total":10,"completed":9,"bytes":0,"duration":0,"createdAt":0})";
  // The index has to be on disk before the manager is built, since the manager takes its items
  // from it.
  ASSERT_TRUE(plat::makeDirs(root));
  ASSERT_TRUE(plat::writeAtomic(root / store::kIndexFile, index + "]"));

  DownloadManager::Deps deps;
  deps.root = root;
  deps.asyncSaves = false;
  auto manager = std::make_unique<DownloadManager>(deps);
  env.exec().runPending();  // the launch check finds no folders: the marks stay
  ASSERT_EQ(manager->itemList().size(), std::size(rows)) << "no element was dropped";
  services::DownloadsAdapter downloads(*manager);
  fakes::Player player;
  fakes::Subtitles subs;
  fakes::Updater updater;
  auto host = std::make_shared<fakes::Host>();
  auto module = bridge::QVNative::create(host, {&downloads, &player, &subs, &updater}, env.exec());
  // One full round trip for "list". It uses EXPECT because ASSERT contains a bare return, which
  // does not compile in a lambda that returns a value.
  auto list = [&] {
    fakes::Answer answer;
    EXPECT_TRUE(module->invoke("list", Json::array(), answer.promise()));
    module->drainQueue();
    env.exec().runPending();
    return answer.value();
  };
  // An unreadable file turns into an empty array, so the size check reports it instead of a parse
  // error.
  const auto stored = [&] { return Json::parse(plat::readFile(root / store::kIndexFile).value_or("[]")); };

  for (const char* lang : {"en", "zh"}) {
    // Set before both the listing and the save, as each of them words the errors in the language
    // that holds at that moment. The manager stays the same for both passes, so the second one
    // also shows that saving in English did not freeze the texts.
    env.defaults().set("qv.prefs", Json{{"lang", lang}});
    const bool en = std::string(lang) == "en";
    const Json dict = list();
    manager->saveNow();
    const Json saved = stored();
    ASSERT_EQ(dict.size(), std::size(rows));
    ASSERT_EQ(saved.size(), std::size(rows));
    for (std::size_t k = 0; k < std::size(rows); ++k) {
      const Row& r = rows[k];
      const std::string where = std::string(lang) + ": " + r.name;
      const std::string words = en ? r.en : r.zh;
      // The dictionary: the six statuses, the words of now, the repair key
      // the bundle reads.
      EXPECT_EQ(dict[k]["status"], r.status) << where;
      // A missing key reads as "", so rows without an error pass whether or not the key is
      // written. "repair" and "retryable" below use their defaults in the same way.
      EXPECT_EQ(dict[k].value("error", ""), words) << where;
      EXPECT_EQ(dict[k].value("repair", false), r.repair) << where;
      EXPECT_EQ(dict[k].value("retryable", true), r.retryable) << where;
      EXPECT_EQ(manager->itemList()[k].needsRepair, r.repair) << where;

      // What is stored again: the same state; for an earlier version the
      // words of the save's language, and a done title with an error exactly
      // when it needs repair.
      const Json& e = saved[k];
      EXPECT_EQ(e["status"], r.status) << where;
      EXPECT_EQ(e.value("error", ""), words) << where;
      EXPECT_EQ(e.value("needsRepair", false), r.repair) << where;
      // The fallback rows count here too: "diskOnFire" came in with a code but must go out without
      // one.
      EXPECT_EQ(e.contains("errorCode"), r.coded) << where;
      EXPECT_EQ(e["status"] == "done" && e.contains("error"), r.repair) << where;
    }
    // The record comes back as it was.
    const auto back = decodeIndex(plat::readFile(root / store::kIndexFile).value());
    EXPECT_EQ(back, manager->itemList()) << lang;

    // An earlier version reads the file and stores it again, without the keys
    // it does not know: the words it kept are shown from then on, as they
    // are, and a title that needs repair still does.
    Json older = saved;
    // Works on a copy, and erasing a key that an element lacks does nothing, so all rows can be
    // treated alike.
    for (auto& e : older)
      for (const char* key : {"errorCode", "errorValues", "needsRepair"}) e.erase(key);
    const auto again = decodeIndex(older.dump());
    ASSERT_EQ(again.size(), std::size(rows));
    for (std::size_t k = 0; k < std::size(rows); ++k) {
      EXPECT_EQ(again[k].needsRepair, rows[k].repair) << lang << ": " << rows[k].name;
      const std::string words = en ? rows[k].en : rows[k].zh;
      // For a done title the stored error is only the sign of repair: reading it sets needsRepair
      // and leaves no error, so "" is expected. A coded row saved in English, such as the HTTP 503
      // one, keeps that English sentence as plain words.
      EXPECT_EQ(again[k].error ? again[k].error->words() : "", rows[k].repair ? "" : words)
          << lang << ": " << rows[k].name;
      if (again[k].error) {
        EXPECT_FALSE(again[k].error->said) << rows[k].name;
      }
    }
  }
  module.reset();
  env.exec().runPending();
}

// The bundle the host runs: the updater's choice, else the built-in one, else none.
TEST(SceneDelegateTest, BundleComesFromTheUpdaterElseTheBuiltInOne) {
  struct Case {
    const char* name;
    bool otaBundle;      // a confirmed over-the-air version with its file
    // Looked at only when otaBundle is true.
    bool otaFileGone;    // ... whose file has been removed since
    bool builtIn;
    const char* expect;  // "ota", "builtin" or "none"
  };
  const Case cases[] = {
      {"updater's version wins", true, false, true, "ota"},
      {"updater's version without a built-in one", true, false, false, "ota"},
      {"no version: built-in", false, false, true, "builtin"},
      {"version's file gone: built-in", true, true, true, "builtin"},
      {"nothing at all", false, false, false, "none"},
  };
  for (const auto& c : cases) {
    testsupport::TestEnv env;
    testsupport::TempDir resources;
    // A static setting that outlives the loop body, so it is cleared at the end of each case,
    // before the next one sets its own folder.
    OTA::setBundleDir(resources.path());
    if (c.builtIn) {
      ASSERT_TRUE(plat::writeAtomic(resources / "main.jsbundle", "// built-in"));
    }
    const auto version = OTA::dir() / "v7" / "main.jsbundle";
    if (c.otaBundle) {
      std::filesystem::create_directories(version.parent_path());
      ASSERT_TRUE(plat::writeAtomic(version, "// v7"));
      // "current" has to match the folder name v7 above, and the build is taken from OTA itself so
      // that the state belongs to the running one.
      Json state = {{"current", "v7"}, {"trial", false}, {"trialBoots", 0},
                    {"bad", Json::array()}, {"appBuild", OTA::build()}};
      ASSERT_TRUE(plat::writeAtomic(OTA::dir() / "state.json", state.dump()));
      // Removed only after the state is written: the state still names v7, and the choice has to
      // notice that its file is gone.
      if (c.otaFileGone) std::filesystem::remove(version);
    }
    fakes::NoServices services;
    SceneDelegate scene(services, nullptr);
    auto url = scene.bundleURL();
    // A path that is neither of the two is returned as its own text, so a failure shows which file
    // was chosen.
    const std::string got = !url                                 ? "none"
                            : *url == version                      ? "ota"
                            : *url == resources / "main.jsbundle" ? "builtin"
                                                                   : url->string();
    EXPECT_EQ(got, c.expect) << c.name;
    OTA::setBundleDir({});
  }
}

}  // namespace

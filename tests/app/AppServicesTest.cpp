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
  const std::string id = "0C6F4E2A-1B7D-4C58-9A51-3E2F7D9B8A10";
  const auto folder = dir.path() / id;
  ASSERT_TRUE(plat::makeDirs(folder));
  DLPlan plan;
  plan.playlistURL = "https://media.example/v/index.m3u8";
  plan.localPlaylist = "#EXTM3U\n";
  plan.aux = {{"https://media.example/k", "key0.bin"}, {"https://media.example/i.mp4", "init0.mp4"}};
  plan.segments = {{"https://media.example/0.m4s", "seg00000.m4s"},
                   {"https://media.example/1.m4s", "seg00001.m4s"}};
  ASSERT_TRUE(plat::writeAtomic(folder / "plan.json", encodePlan(plan)));
  for (const char* f : {"index.m3u8", "key0.bin", "init0.mp4", "seg00000.m4s", "seg00001.m4s",
                        "subs.en.json", "seg00002.m4s"})
    ASSERT_TRUE(plat::writeAtomic(folder / f, "bytes"));

  const auto served = services::servedFilesOf(dir.path(), id);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->names, (std::vector<std::string>{"index.m3u8", "key0.bin", "init0.mp4",
                                                     "seg00000.m4s", "seg00001.m4s"}));
  EXPECT_EQ(served->watch, "plan.json");
  EXPECT_FALSE(services::servedFilesOf(dir.path(), "not-an-id"));
  EXPECT_FALSE(services::servedFilesOf(dir.path(), "1C6F4E2A-1B7D-4C58-9A51-3E2F7D9B8A10"));
  ASSERT_TRUE(plat::makeDirs(dir.path() / "1C6F4E2A-1B7D-4C58-9A51-3E2F7D9B8A10"));
  ASSERT_TRUE(plat::writeAtomic(dir.path() / "1C6F4E2A-1B7D-4C58-9A51-3E2F7D9B8A10" / "plan.json", "{"));
  EXPECT_FALSE(services::servedFilesOf(dir.path(), "1C6F4E2A-1B7D-4C58-9A51-3E2F7D9B8A10"))
      << "a broken plan serves nothing";

  LocalServer::Options o;
  o.root = dir.path();
  o.servedFiles = [root = dir.path()](const std::string& item) {
    return services::servedFilesOf(root, item);
  };
  LocalServer server(o);
  const std::uint16_t port = server.ensureReadyBlocking(id + "/index.m3u8");
  ASSERT_NE(port, 0);
  const std::string token = server.accessToken();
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
  it.total = 0;
  it.completed = 0;
  it.createdAt = 0;  // 2001-01-01 00:00:00 UTC
  it.group = "g";
  it.episodeOrder = 3;
  it.audioLang = "ja";
  auto i = services::itemInfo(it);
  EXPECT_EQ(i.status, "paused");
  EXPECT_EQ(i.progress, 0.0);
  EXPECT_EQ(i.createdAtMs, 978307200000.0);
  EXPECT_EQ(i.group, "g");
  EXPECT_EQ(i.episodeOrder, 3);
  EXPECT_FALSE(i.error.has_value());

  it.total = 8;
  it.completed = 2;
  it.createdAt = 10.5;
  it.status = DLStatus::downloading;
  i = services::itemInfo(it);
  EXPECT_EQ(i.progress, 0.25);
  EXPECT_EQ(i.createdAtMs, 978307210500.0);
  EXPECT_EQ(i.status, "downloading");
}

// A row's stored error that is one of the engine's own texts is shown in the
// interface's language of now; the record keeps what was stored; any other
// error is shown as it is.
TEST(AppServicesTest, ARowsStoredErrorIsShownInTheLanguageOfNow) {
  testsupport::TestEnv env;
  const std::string en =
      "Invalid playlist (not m3u8). A playlist address ends in .m3u8 or is what the page's player loads";
  const std::string zh = "视频列表格式不对 (不是 m3u8)。播放列表地址以 .m3u8 结尾，或是网页播放器加载的地址";
  DownloadItem it;
  it.id = "0C6F4E2A-1B7D-4C58-9A51-3E2F7D9B8A10";
  it.status = DLStatus::failed;
  it.retryable = false;
  for (const std::string& stored : {en, zh}) {
    it.error = stored;
    for (const char* lang : {"en", "zh"}) {
      env.defaults().set("qv.prefs", nlohmann::json{{"lang", lang}});
      const auto row = services::itemInfo(it);
      EXPECT_EQ(row.error, std::string(lang) == "en" ? en : zh) << lang;
      EXPECT_EQ(row.retryable, false);
      EXPECT_EQ(it.error, stored);
    }
  }
  it.error = "disk full";
  env.defaults().set("qv.prefs", nlohmann::json{{"lang", "zh"}});
  EXPECT_EQ(services::itemInfo(it).error, "disk full");
}

class RealManagerTest : public ::testing::Test {
 protected:
  RealManagerTest() {
    DownloadManager::Deps deps;
    deps.root = env.dataRoot() / "Trovane";
    deps.asyncSaves = false;
    manager = std::make_unique<DownloadManager>(deps);
    env.exec().runPending();
  }
  testsupport::TestEnv env;
  std::unique_ptr<DownloadManager> manager;
};

TEST_F(RealManagerTest, ObserveReportsThePairOnceThenEveryChange) {
  services::DownloadsAdapter downloads(*manager);
  int calls = 0;
  auto sub = downloads.observe([&] { ++calls; });
  EXPECT_EQ(calls, 1) << "one call for the current list and speeds together";
  manager->start({"https://cdn.example/a.m3u8"}, "A", "https://p/a");
  env.exec().runPending();
  EXPECT_GE(calls, 2);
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
  auto module = bridge::QVNative::create(host, {&downloads, &player, &subs, &updater}, env.exec());

  fakes::Answer first;
  ASSERT_TRUE(module->invoke("enqueue", {{"https://cdn.example/a.m3u8"}, {{"pageURL", "https://p/a"}, {"episodeOrder", 4}}},
                             first.promise()));
  module->drainQueue();
  env.exec().runPending();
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
  EXPECT_EQ(item["total"], 0);
  EXPECT_EQ(item["progress"], 0.0);
  EXPECT_FALSE(item.contains("eta"));
  const double nowMs = env.exec().clock().wallSeconds() * 1000.0;
  EXPECT_NEAR(item["createdAt"].get<double>(), nowMs, 60'000.0);
  module.reset();
  env.exec().runPending();
}

// A finished title whose files are missing or short on disk is marked so in
// its record (still done, with the error key the store already has) and its
// row shows it failed and needing repair, with Resume, in the interface's
// language of now. A mark stored by an earlier build (no Resume) shows the
// same way. Titles that are not finished are never marked; the mark goes when
// the files are whole again.
TEST(AppServicesTest, AFinishedTitleWithFilesMissingShowsAsNeedingRepairWithResume) {
  testsupport::TestEnv env;
  const std::string done = "0C6F4E2A-1B7D-4C58-9A51-3E2F7D9B8A10", paused = "1C6F4E2A-1B7D-4C58-9A51-3E2F7D9B8A10",
                    older = "2C6F4E2A-1B7D-4C58-9A51-3E2F7D9B8A10";
  const auto root = env.dataRoot() / "Trovane";
  auto plan = testsupport::writeStoredTitle(root, done);
  testsupport::writeStoredTitle(root, paused);
  auto a = testsupport::storedTitleItem(done, plan, "https://p/1");
  auto b = testsupport::storedTitleItem(paused, plan, "https://p/2");
  b.status = DLStatus::paused;
  auto c = testsupport::storedTitleItem(older, plan, "https://p/3");
  c.setError("This title's files are missing or damaged. Remove it and download it again.", false);
  ASSERT_TRUE(plat::writeAtomic(root / store::kIndexFile, encodeIndex({a, b, c})));
  std::filesystem::remove(root / done / "seg00002.ts");
  std::filesystem::remove(root / paused / "seg00002.ts");

  DownloadManager::Deps deps;
  deps.root = root;
  deps.asyncSaves = false;
  auto manager = std::make_unique<DownloadManager>(deps);
  env.exec().runPending();
  auto check = [&](const std::string& id) {
    bool answered = false;
    manager->checkFiles(id, [&](const titlefiles::Check&) { answered = true; });
    EXPECT_TRUE(env.exec().waitUntil([&] { return answered; }, std::chrono::seconds(60))) << id;
  };
  check(done);
  check(paused);
  manager->saveNow();
  auto stored = decodeIndex(plat::readFile(root / store::kIndexFile).value_or(""));
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].status, DLStatus::done);
  EXPECT_TRUE(stored[0].error);
  EXPECT_FALSE(stored[1].error);

  services::DownloadsAdapter downloads(*manager);
  fakes::Player player;
  fakes::Subtitles subs;
  fakes::Updater updater;
  auto host = std::make_shared<fakes::Host>();
  auto module = bridge::QVNative::create(host, {&downloads, &player, &subs, &updater}, env.exec());
  auto rows = [&] {
    fakes::Answer list;
    EXPECT_TRUE(module->invoke("list", Json::array(), list.promise()));
    module->drainQueue();
    env.exec().runPending();
    return list.value();
  };
  for (const auto& [lang, text] :
       {std::pair<std::string, std::string>{
            "en", "Some of its files are missing or incomplete. Resume downloads just those; the rest still plays."},
        {"zh", "部分文件缺失或不完整。点击「继续」只重新下载缺少的部分，其余照常可以播放。"}}) {
    env.defaults().set("qv.prefs", Json{{"lang", lang}});
    const Json list = rows();
    ASSERT_EQ(list.size(), 3u);
    for (int i : {0, 2}) {
      EXPECT_EQ(list[i]["status"], "failed") << lang << i;
      EXPECT_EQ(list[i]["error"], text) << lang << i;
      EXPECT_EQ(list[i]["repair"], true) << lang << i;
      EXPECT_FALSE(list[i].contains("retryable")) << lang << i;  // Resume is offered
    }
    EXPECT_EQ(list[1]["status"], "paused") << lang;
    EXPECT_FALSE(list[1].contains("error")) << lang;
    EXPECT_FALSE(list[1].contains("repair")) << lang;
  }

  // Whole again: the next check takes the mark away.
  ASSERT_TRUE(plat::writeAtomic(root / done / "seg00002.ts", plat::readFile(root / done / "seg00001.ts").value()));
  check(done);
  EXPECT_EQ(rows()[0]["status"], "done");
  EXPECT_FALSE(rows()[0].contains("error"));
  module.reset();
  env.exec().runPending();
}

// The bundle the host runs: the updater's choice, else the built-in one, else none.
TEST(SceneDelegateTest, BundleComesFromTheUpdaterElseTheBuiltInOne) {
  struct Case {
    const char* name;
    bool otaBundle;      // a confirmed over-the-air version with its file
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
    OTA::setBundleDir(resources.path());
    if (c.builtIn) {
      ASSERT_TRUE(plat::writeAtomic(resources / "main.jsbundle", "// built-in"));
    }
    const auto version = OTA::dir() / "v7" / "main.jsbundle";
    if (c.otaBundle) {
      std::filesystem::create_directories(version.parent_path());
      ASSERT_TRUE(plat::writeAtomic(version, "// v7"));
      Json state = {{"current", "v7"}, {"trial", false}, {"trialBoots", 0},
                    {"bad", Json::array()}, {"appBuild", OTA::build()}};
      ASSERT_TRUE(plat::writeAtomic(OTA::dir() / "state.json", state.dump()));
      if (c.otaFileGone) std::filesystem::remove(version);
    }
    fakes::NoServices services;
    SceneDelegate scene(services, nullptr);
    auto url = scene.bundleURL();
    const std::string got = !url                                 ? "none"
                            : *url == version                      ? "ota"
                            : *url == resources / "main.jsbundle" ? "builtin"
                                                                   : url->string();
    EXPECT_EQ(got, c.expect) << c.name;
    OTA::setBundleDir({});
  }
}

}  // namespace

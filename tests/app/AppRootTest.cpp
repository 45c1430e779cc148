// The composition root: what it makes and in which order, what it installs for
// callers reaching a service through its class, and the wiring between the
// download engine and the subtitle pipeline.
#include "app/AppRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "MediaFakePlayer.h"
#include "PlayerFixture.h"
#include "TestEnv.h"
#include "downloads/StoredTitle.h"
#include "playback/player/RecordingScreen.h"
#include "app/AppServices.h"
#include "downloads/DownloadManager.h"
#include "platform/Files.h"
#include "platform/Installed.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "playback/server/LocalServer.h"
#include "playback/player/PlayerFactory.h"
#include "playback/player/PlayerVC.h"
#include "playback/player/SubtitlePort.h"
#include "subtitles/pipeline/SubtitleManager.h"

namespace {

const std::string kId = "0C6F4E2A-1B7D-4C58-9A51-3E2F7D9B8A10";

class AppRootTest : public ::testing::Test {
 protected:
  AppRoot::Options options() {
    AppRoot::Options o;
    o.executor = &env.exec();
    o.prefsFile = env.home() / "root" / "prefs.json";
    o.downloadRoot = env.home() / "root" / "store";
    o.asyncSaves = false;
    o.trace = [this](const std::string& step) { trace.push_back(step); };
    return o;
  }
  // A library of one finished item (kId) in the root's store.
  bool storeFinishedItem() {
    DownloadItem done;
    done.id = kId;
    done.title = "Film";
    done.pageURL = "https://p/1";
    done.status = DLStatus::done;
    done.total = done.completed = 1;
    plat::makeDirs(env.home() / "root" / "store");
    return plat::writeAtomic(env.home() / "root" / "store" / "index.json", encodeIndex({done}));
  }
  // The root's players on fake engines, showing on `host`; `engine` is the
  // last one made for playing (not for a preview).
  player::PlayerPorts& useFakeEngines(AppRoot& root, testsupport::FakeHost& host) {
    player::PlayerPorts& ports = root.players().ports();
    ports.host = &host;
    ports.enginesReady = nullptr;  // fake engines are ready at once
    ports.engines = [this](bool preview) -> std::unique_ptr<media::MediaPlayer> {
      auto p = std::make_unique<testsupport::FakeMediaPlayer>();
      if (!preview) engine = p.get();
      return p;
    };
    return ports;
  }
  testsupport::TestEnv env;
  std::vector<std::string> trace;
  testsupport::FakeMediaPlayer* engine = nullptr;
};

TEST_F(AppRootTest, MakesItsPartsInOrderAndDestroysThemInReverse) {
  {
    AppRoot root(options());
    root.ensureDownloads();
    root.ensureDownloads();  // once only
  }
  const std::vector<std::string> made = {"log", "executor", "defaults",  "center", "http",     "planner",
                                         "transfers", "keepAlive", "media", "translation", "subtitles", "server", "players", "jobs",
                                         "services", "downloads"};
  ASSERT_EQ(trace.size(), made.size() * 2);
  for (size_t i = 0; i < made.size(); ++i) {
    EXPECT_EQ(trace[i], "+" + made[i]) << i;
    EXPECT_EQ(trace[trace.size() - 1 - i], "-" + made[i]) << i;
  }
}

TEST_F(AppRootTest, InstallsItsServicesForItsLifetimeOnly) {
  plat::NotificationCenter* outer = &plat::NotificationCenter::shared();
  plat::UserDefaults* outerPrefs = &plat::UserDefaults::standard();
  {
    AppRoot root(options());
    EXPECT_EQ(&plat::NotificationCenter::shared(), &root.center());
    EXPECT_EQ(&plat::UserDefaults::standard(), &root.defaults());
    EXPECT_EQ(&plat::HttpSession::shared(), &root.http());
    EXPECT_EQ(&SubtitleManager::shared(), &root.subtitles());
    EXPECT_EQ(&LocalServer::shared(), &root.server());
    // The download manager exists only once the launch asked for it.
    EXPECT_EQ(plat::Installed<DownloadManager>::find(), nullptr);
    EXPECT_EQ(root.downloads(), nullptr);
    DownloadManager& dm = root.ensureDownloads();
    EXPECT_EQ(&DownloadManager::shared(), &dm);
    EXPECT_EQ(dm.root(), env.home() / "root" / "store");
  }
  EXPECT_EQ(plat::Installed<DownloadManager>::find(), nullptr);
  EXPECT_EQ(plat::Installed<SubtitleManager>::find(), nullptr);
  EXPECT_EQ(plat::Installed<LocalServer>::find(), nullptr);
  // What the test environment had installed is back.
  EXPECT_EQ(&plat::NotificationCenter::shared(), outer);
  EXPECT_EQ(&plat::UserDefaults::standard(), outerPrefs);
  EXPECT_EQ(&plat::MainExecutor::main(), &env.exec());
}

// The player factory plays from the root's loopback server, reads the root's
// library and reaches the root's subtitle manager; the window host adds the
// window, the engines and the desktop's controls later.
// Whether a shared library whose file name starts with `prefix` is mapped
// into this process.
bool mapsLibrary(const std::string& prefix) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.rfind('/');
    if (slash != std::string::npos && line.compare(slash + 1, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

TEST_F(AppRootTest, ThePlayerFactoryPlaysInTheRootsParts) {
  ASSERT_TRUE(storeFinishedItem());

  AppRoot root(options());
  player::PlayerFactory& players = root.players();
  const player::PlayerPorts& ports = players.ports();
  ASSERT_TRUE(ports.server);
  ASSERT_TRUE(ports.library);
  ASSERT_TRUE(ports.subtitles);
  EXPECT_FALSE(ports.host);
  EXPECT_FALSE(players.current());
  // Engines come from the engine plugin (the window host makes its own
  // there): libmpv is not in the process before it is opened, in the
  // background, for a play that waits for it without blocking the main
  // thread (it goes on when the executor runs the answer).
  ASSERT_TRUE(ports.engines);
  ASSERT_TRUE(ports.enginesReady);
  EXPECT_FALSE(mapsLibrary("libmpv.so"));
  bool ready = false;
  ports.enginesReady([&ready] { ready = true; });
  EXPECT_FALSE(ready);
  ASSERT_TRUE(env.exec().waitUntil([&] { return ready; }, plat::Millis(60000), true));
  EXPECT_TRUE(mapsLibrary("libtrovane-engine.so"));
  EXPECT_TRUE(mapsLibrary("libmpv.so"));
  // From now on at once.
  bool again = false;
  ports.enginesReady([&again] { again = true; });
  EXPECT_TRUE(again);
  {
    auto engine = ports.engines(false);
    EXPECT_TRUE(engine->drawsVideo()) << "not the libmpv engine";
    EXPECT_TRUE(mapsLibrary("libtrovane-engine.so"));
    EXPECT_TRUE(mapsLibrary("libmpv.so"));
  }

  // The server port is the root's loopback server (its requests carry that
  // server's own access token).
  EXPECT_EQ(players.server().requestHeaders(),
            std::vector<std::string>{std::string(LocalServer::kTokenHeader) + ": " + root.server().accessToken()});
  // The subtitle port reaches the root's subtitle manager (here a request
  // before the library exists ends at the missing speech model at once).
  EXPECT_FALSE(players.subtitles().status(kId));
  players.subtitles().enqueue(kId, std::nullopt, false);
  EXPECT_TRUE(root.subtitles().status(kId));
  EXPECT_TRUE(players.subtitles().status(kId));
  // The library is the root's download manager (empty until it exists).
  EXPECT_TRUE(players.library().items().empty());
  EXPECT_EQ(players.library().rootDir(), env.home() / "root" / "store");
  root.ensureDownloads();
  auto items = players.library().items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, kId);
}

TEST_F(AppRootTest, LaunchArgumentsOverrideAndPreferencesReachTheirFileAtQuit) {
  auto o = options();
  o.arguments = {"-qvDefaultOrigin", "https://a.example", "page"};
  {
    AppRoot root(std::move(o));
    EXPECT_EQ(root.defaults().string("qvDefaultOrigin"), "https://a.example");
    root.defaults().set("qv-rate", 1.5);
  }
  auto text = plat::readFile(env.home() / "root" / "prefs.json");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("qv-rate"), std::string::npos);
  EXPECT_EQ(text->find("qvDefaultOrigin"), std::string::npos);  // arguments are never stored
}

TEST_F(AppRootTest, FinishedItemsReachTheSubtitlePipelineThroughTheHandoff) {
  ASSERT_TRUE(storeFinishedItem());

  {
    // Before the download manager exists the subtitle manager knows no item:
    // the request goes straight to the missing-model error.
    AppRoot root(options());
    root.subtitles().enqueue(kId, std::nullopt, false);
    EXPECT_TRUE(root.subtitles().status(kId));
  }
  AppRoot root(options());
  root.ensureDownloads();
  env.exec().runPending();
  // A finished item of the library is first looked up in the shared service.
  root.subtitles().enqueue(kId, std::nullopt, false);
  EXPECT_FALSE(root.subtitles().status(kId));
}

TEST_F(AppRootTest, LaunchServicesDriveTheRootsParts) {
  AppRoot root(options());
  services::AppServices& s = root.services();
  s.saveDownloads();  // nothing to save before the manager exists
  EXPECT_EQ(root.downloads(), nullptr);
  s.ensureDownloadManager();
  ASSERT_NE(root.downloads(), nullptr);
  s.saveDownloads();
  EXPECT_TRUE(plat::readFile(env.home() / "root" / "store" / "index.json"));
  // The bridge's download port reaches the same manager.
  auto ports = s.bridgeServices();
  EXPECT_TRUE(ports.downloads->items().empty());
  EXPECT_FALSE(ports.downloads->has(kId));
}

}  // namespace

namespace {

// The root tells its players when the library changes: deleting the title
// that plays ends its player as at the title's end.
TEST_F(AppRootTest, DeletingThePlayingTitleEndsItsPlayer) {
  ASSERT_TRUE(storeFinishedItem());
  const auto folder = env.home() / "root" / "store" / kId;
  ASSERT_TRUE(plat::makeDirs(folder));
  DLPlan plan;
  plan.playlistURL = "https://media.example/v/index.m3u8";
  plan.localPlaylist = "#EXTM3U\n";
  ASSERT_TRUE(plat::writeAtomic(folder / "plan.json", encodePlan(plan)));
  ASSERT_TRUE(plat::writeAtomic(folder / "index.m3u8", "#EXTM3U\n"));
  env.defaults().set("qv.prefs", nlohmann::json{{"lang", "en"}});

  AppRoot root(options());
  root.defaults().set("qv.prefs", nlohmann::json{{"lang", "en"}});
  DownloadManager& dm = root.ensureDownloads();
  testsupport::FakeHost host;
  player::PlayerPorts& ports = useFakeEngines(root, host);
  auto items = root.players().library().items();
  ASSERT_EQ(items.size(), 1u);
  root.players().present(items[0]);
  auto vc = root.players().current();
  ASSERT_TRUE(vc);
  // The server answers from its own thread.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !(engine && engine->currentItem()) && std::chrono::steady_clock::now() < until;) {
    env.exec().runPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(engine && engine->currentItem()) << vc->errorText().value_or("");

  dm.deleteItem(kId);
  env.exec().runPending();
  EXPECT_FALSE(engine->currentItem());
  EXPECT_EQ(vc->hudText(), "Finished");
  EXPECT_FALSE(vc->errorText());
  vc->teardown();
  ports.host = nullptr;
}

// Through the composition root: a title with a segment gone asks before it
// plays and is marked in the library from the disk alone; played anyway, an
// engine failure then tells of the missing piece. With every file back, an
// engine failure is only "Playback failed" and the mark goes.
TEST_F(AppRootTest, APlayerFindsFilesMissingFromTheDiskAndOnlyThenMarksTheTitle) {
  const auto storeRoot = env.home() / "root" / "store";
  testsupport::StoredTitleSpec spec;
  spec.segments = 3;
  spec.seconds = 2;
  auto plan = testsupport::writeStoredTitle(storeRoot, kId, spec);
  ASSERT_TRUE(plat::writeAtomic(storeRoot / "index.json",
                                encodeIndex({testsupport::storedTitleItem(kId, plan, "https://p/1")})));
  const auto segment = storeRoot / kId / "seg00001.ts";
  const std::string bytes = plat::readFile(segment).value();
  std::filesystem::remove(segment);

  AppRoot root(options());
  root.defaults().set("qv.prefs", nlohmann::json{{"lang", "en"}});
  DownloadManager& dm = root.ensureDownloads();
  testsupport::FakeHost host;
  testsupport::RecordingScreen screen;
  host.screen = &screen;
  player::PlayerPorts& ports = useFakeEngines(root, host);
  root.players().present(root.players().library().items().at(0));
  auto vc = root.players().current();
  ASSERT_TRUE(vc);
  ASSERT_TRUE(env.exec().waitUntil([&] { return !screen.alerts.empty(); }, std::chrono::seconds(60)));
  EXPECT_EQ(screen.alerts[0].message,
            "Part of this title is missing: 1 of 3 pieces (0:02–0:04).\n"
            "Resume in the library downloads just those pieces; you can play what is there now.");
  auto row = services::itemInfo(*dm.item(kId));
  EXPECT_EQ(row.status, "done");  // what is there plays
  EXPECT_TRUE(row.needsRepair);
  EXPECT_FALSE(row.retryable);     // no mark against Resume
  EXPECT_TRUE(dm.item(kId)->needsRepair);
  EXPECT_EQ(dm.item(kId)->status, DLStatus::done);

  // Played anyway: the server answers from its own thread.
  screen.alerts[0].confirmed();
  screen.alerts[0].closed();
  ASSERT_TRUE(env.exec().waitUntil([&] { return engine && engine->currentItem(); }, std::chrono::seconds(60)))
      << vc->errorText().value_or("");
  for (int i = 0; i < 3; ++i) {
    engine->failItem({"mpv", -13, "loading failed", nullptr});
    env.exec().runPending();
  }
  ASSERT_TRUE(env.exec().waitUntil([&] { return vc->errorText().has_value(); }, std::chrono::seconds(60)));
  EXPECT_EQ(vc->errorText()->rfind("Part of this title is missing: 1 of 3 pieces", 0), 0u) << *vc->errorText();

  // Every file back: the engine's failure is its own, and the mark goes.
  ASSERT_TRUE(plat::writeAtomic(segment, bytes));
  vc->teardown();
  screen.alerts.clear();
  root.players().present(root.players().library().items().at(0));
  vc = root.players().current();
  const std::size_t loads = engine->loadedURLs.size();
  ASSERT_TRUE(env.exec().waitUntil([&] { return engine->loadedURLs.size() > loads; }, std::chrono::seconds(60)));
  EXPECT_TRUE(screen.alerts.empty());
  EXPECT_EQ(services::itemInfo(*dm.item(kId)).status, "done");
  EXPECT_FALSE(services::itemInfo(*dm.item(kId)).needsRepair);
  for (int i = 0; i < 3; ++i) {
    engine->failItem({"mpv", -13, "loading failed", nullptr});
    env.exec().runPending();
  }
  ASSERT_TRUE(env.exec().waitUntil([&] { return vc->errorText().has_value(); }, std::chrono::seconds(60)));
  EXPECT_EQ(vc->errorText()->rfind("Playback failed\nmpv -13", 0), 0u) << *vc->errorText();
  EXPECT_FALSE(dm.item(kId)->needsRepair);
  vc->teardown();
  ports.host = nullptr;
}

// Through the composition root: a title whose folder is gone altogether says
// so in the player, in the user's words and in either language, and its row
// needs repair (Resume fetches it again, Remove takes it away).
TEST_F(AppRootTest, ATitleWhoseFolderIsGoneSaysSoAndNeedsRepair) {
  const auto storeRoot = env.home() / "root" / "store";
  auto plan = testsupport::writeStoredTitle(storeRoot, kId);
  ASSERT_TRUE(plat::writeAtomic(storeRoot / "index.json",
                                encodeIndex({testsupport::storedTitleItem(kId, plan, "https://p/1")})));
  std::filesystem::remove_all(storeRoot / kId);

  AppRoot root(options());
  DownloadManager& dm = root.ensureDownloads();
  testsupport::FakeHost host;
  player::PlayerPorts& ports = useFakeEngines(root, host);
  for (const auto& [lang, text] :
       {std::pair<std::string, std::string>{"en",
                                            "This title's files are gone from its folder.\nResume in the library "
                                            "downloads it again; Remove takes it away."},
        {"zh", "这部片的文件已不在它的文件夹里。\n在片库中点击「继续」可重新下载，或点击「删除」将它移除。"}}) {
    SCOPED_TRACE(lang);
    root.defaults().set("qv.prefs", nlohmann::json{{"lang", lang}});
    root.players().present(root.players().library().items().at(0));
    auto vc = root.players().current();
    ASSERT_TRUE(vc);
    ASSERT_TRUE(env.exec().waitUntil([&] { return vc->errorText().has_value(); }, std::chrono::seconds(60)));
    EXPECT_EQ(*vc->errorText(), text);
    EXPECT_FALSE(engine && engine->currentItem()) << "nothing of it is played";
    vc->teardown();
  }
  auto row = services::itemInfo(*dm.item(kId));
  EXPECT_TRUE(row.needsRepair);
  EXPECT_TRUE(row.retryable.value_or(true)) << "Resume is offered";
  ports.host = nullptr;
}

}  // namespace

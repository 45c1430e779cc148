// The player controller on the fake engine and the manual executor: loading,
// failures, recovery, resume and intro skip, position memory, outro and the
// next episode.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "PlayerFixture.h"
#include "RecordingScreen.h"
#include "playback/engine/EngineLoader.h"
#include "playback/player/PlayerDefaults.h"
#include "platform/Shared.h"

using testsupport::PlayerTest;
using media::TimeControl;

namespace {

std::string address(int port, const player::Title& it) {
  return "http://127.0.0.1:" + std::to_string(port) + "/" + it.id + "/index.m3u8";
}

}  // namespace

// ---------------------------------------------------------------- loading

TEST_F(PlayerTest, LoadPlaysTheLoopbackAddressAtTheStoredSpeed) {
  ud().set("qv-rate", 1.5);
  auto a = title("Show 第1集");
  auto vc = open(a);
  ASSERT_TRUE(vc);
  EXPECT_TRUE(host.isPresented(*vc));
  EXPECT_EQ(server.starts, 1);
  ASSERT_EQ(engine->loadedURLs.size(), 1u);
  EXPECT_EQ(engine->loadedURLs[0], address(5555, a));
  EXPECT_EQ(vc->playURL(), address(5555, a));
  EXPECT_EQ(engine->playCalls, 1);
  EXPECT_FLOAT_EQ(engine->lastPlayRate, 1.5f);
  EXPECT_FALSE(vc->errorText());
  EXPECT_TRUE(vc->hidePending());
  EXPECT_TRUE(vc->nextHidden());  // no other titles
  ASSERT_TRUE(vc->nowPlaying());
  EXPECT_EQ(vc->nowPlaying()->title, "Show 第1集");
  EXPECT_EQ(vc->nowPlaying()->rate, 1.5);
}

TEST_F(PlayerTest, StoredSpeedThatIsNotAPositiveNumberCountsAsAbsent) {
  struct Case {
    nlohmann::json stored;
    float rate;
  } cases[] = {{0, 1.0f}, {-2, 1.0f}, {"fast", 1.0f}, {nullptr, 1.0f}, {true, 1.0f}, {0.75, 0.75f}, {3, 3.0f}};
  for (const auto& c : cases) {
    ud().set("qv-rate", c.stored);
    auto vc = players.create(title("x"));
    EXPECT_FLOAT_EQ(vc->rate(), c.rate) << c.stored.dump();
  }
}

TEST_F(PlayerTest, StoredBrightnessIsRoundedAndClamped) {
  struct Case {
    nlohmann::json stored;
    double value;
  } cases[] = {{nullptr, 1.0}, {1.27, 1.25}, {0.1, 0.3}, {5, 2.0}, {"x", 1.0}};
  for (const auto& c : cases) {
    ud().set("macVideoBrightnessV1", c.stored);
    EXPECT_DOUBLE_EQ(players.create(title("x"))->videoBrightness(), c.value) << c.stored.dump();
  }
}

// A title with nothing to play says why in the user's words: the local
// playlist gone, or the whole folder gone (not a file of the store's), with
// what Resume and Remove in the library do; a whole title that the server
// cannot serve is the server's failure.
TEST_F(PlayerTest, ServerFailureIsToldApartFromAMissingDownload) {
  player::FilesReport noPlaylist;
  noPlaylist.complete = noPlaylist.playable = false;
  noPlaylist.segments = 30;
  noPlaylist.otherFiles = {"index.m3u8"};
  player::FilesReport folderGone;
  folderGone.complete = folderGone.playable = false;
  folderGone.folderGone = true;
  struct Case {
    const player::FilesReport* report;  // null: every file whole
    std::string lang, text;
  } cases[] = {
      {nullptr, "en", "Local playback server failed to start. Fully close the app and reopen it."},
      {&noPlaylist, "en", "Missing or incomplete: index.m3u8.\nResume in the library downloads what is missing."},
      {&folderGone, "en",
       "This title's files are gone from its folder.\nResume in the library downloads it again; Remove takes it "
       "away."},
      {nullptr, "zh", "本地播放服务启动失败，请完全关闭 App 再打开"},
      {&noPlaylist, "zh", "缺失或不完整的文件：index.m3u8。\n在片库中点击「继续」会重新下载缺少的部分。"},
      {&folderGone, "zh", "这部片的文件已不在它的文件夹里。\n在片库中点击「继续」可重新下载，或点击「删除」将它移除。"},
  };
  server.answerAtOnce = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const bool files = c.report == nullptr;
    setLanguage(c.lang);
    library.report = files ? player::FilesReport{} : *c.report;
    server.waiting.clear();
    auto it = title("A");
    auto vc = open(it);
    // A title with nothing to play never asks the server.
    ASSERT_EQ(server.waiting.size(), files ? 1u : 0u);
    if (files) {
      server.answer(0, 0);
      run();
    }
    ASSERT_TRUE(vc->errorText());
    EXPECT_EQ(*vc->errorText(), c.text);
    EXPECT_FALSE(vc->spinning());
    EXPECT_TRUE(vc->controlsVisible());
    EXPECT_FALSE(vc->hidePending());  // shown without auto-hide
    EXPECT_TRUE(engine->loadedURLs.empty());
    EXPECT_EQ(engine->playCalls, 0);
    host.dismiss(*vc);
  }
}

// Before a title plays its files are checked: a whole title plays at once; one
// with pieces missing or short says how many and where, and plays what is
// there only when asked to.
TEST_F(PlayerTest, ATitleWithPiecesMissingAsksBeforeItPlays) {
  player::FilesReport gaps;
  gaps.complete = false;
  gaps.segments = 30;
  gaps.missingSegments = 3;
  gaps.ranges = {{10, 20}, {90, 102}};
  player::FilesReport many = gaps;
  many.missingSegments = 6;
  many.ranges = {{0, 2}, {10, 12}, {20, 22}, {30, 32}, {3700, 3702}};
  many.otherFiles = {"key0.bin"};
  struct Case {
    const char* name;
    player::FilesReport report;
    std::string lang, message;
  } cases[] = {
      {"two places", gaps, "en",
       "Part of this title is missing: 3 of 30 pieces (0:10–0:20, 1:30–1:42).\n"
       "Resume in the library downloads just those pieces; you can play what is there now."},
      {"two places, Chinese", gaps, "zh",
       "这部片缺少 3 / 30 段（0:10–0:20, 1:30–1:42）。\n"
       "在片库中点击「继续」只会重新下载缺少的部分；现在也可以播放已有的部分。"},
      {"more places than shown, and a key", many, "en",
       "Part of this title is missing: 6 of 30 pieces (0:00–0:02, 0:10–0:12, 0:20–0:22, 0:30–0:32, …).\n"
       "Missing or incomplete: key0.bin.\n"
       "Resume in the library downloads just those pieces; you can play what is there now."},
  };
  testsupport::RecordingScreen screen;
  host.screen = &screen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setLanguage(c.lang);
    library.report = c.report;
    for (bool play : {true, false}) {
      screen.alerts.clear();
      auto it = title("A", 120);
      auto vc = open(it);
      ASSERT_EQ(screen.alerts.size(), 1u);
      const auto& q = screen.alerts[0];
      EXPECT_EQ(q.message, c.message);
      EXPECT_EQ(q.title, c.lang == "en" ? "Part of this title is missing" : "这部片缺少一部分");
      EXPECT_EQ(q.confirm, c.lang == "en" ? "Play anyway" : "仍然播放");
      EXPECT_EQ(q.cancel, c.lang == "en" ? "Close" : "关闭");
      // Nothing plays while the question stands.
      EXPECT_TRUE(engine->loadedURLs.empty());
      EXPECT_FALSE(vc->spinning());
      if (play) {
        q.confirmed();
        q.closed();  // as the screen does once the dialog goes
        run();
        ASSERT_EQ(engine->loadedURLs.size(), 1u);
        EXPECT_EQ(engine->playCalls, 1);
        EXPECT_FALSE(vc->errorText());
        host.dismiss(*vc);
      } else {
        q.cancelled();
        q.closed();
        run();
        EXPECT_FALSE(host.isPresented(*vc));
        EXPECT_TRUE(engine->loadedURLs.empty());
      }
    }
  }
  // A whole title asks nothing and plays.
  library.report = {};
  library.checked.clear();
  screen.alerts.clear();
  auto it = title("B", 120);
  auto vc = open(it);
  EXPECT_TRUE(screen.alerts.empty());
  EXPECT_EQ(library.checked, std::vector<std::string>{it.id});
  EXPECT_EQ(engine->playCalls, 1);
  host.dismiss(*vc);
  host.screen = nullptr;
}

TEST_F(PlayerTest, PresentReusesTheControllerOnScreenAndReplacesAHiddenOne) {
  auto a = title("A"), b = title("B");
  auto vc = open(a);
  engine->setTime(100);
  players.present(b);
  run();
  EXPECT_EQ(players.current(), vc);  // same screen switches titles
  EXPECT_EQ(vc->item().id, b.id);
  EXPECT_EQ(ud().doubleValue("pos-" + a.id), 100);  // the old title was saved first

  // Loading the same title again reuses it too, without saving first.
  engine->setTime(200);
  players.present(b);
  EXPECT_TRUE(ud().object("pos-" + b.id).is_null());
  run();
  EXPECT_EQ(players.current(), vc);

  // No window: the new controller stays current without being shown, and the
  // next present replaces it.
  host.dismiss(*vc);
  EXPECT_FALSE(players.current());
  host.hasWindow = false;
  players.present(a);
  auto hidden = players.current();
  ASSERT_TRUE(hidden);
  EXPECT_FALSE(hidden->isPresented());
  host.hasWindow = true;
  players.present(b);
  run();
  EXPECT_NE(players.current(), hidden);
  EXPECT_TRUE(players.current()->isPresented());
}

// Two factories (two players' surroundings) in one process share nothing: each
// plays in its own server, library, host and media controls, and keeps its own
// current player.
TEST_F(PlayerTest, FactoriesKeepTheirOwnPortsAndPlayers) {
  testsupport::FakeServer otherServer;
  otherServer.portNow = 7777;
  testsupport::FakeLibrary otherLibrary;
  testsupport::FakeHost otherHost;
  testsupport::FakeNowPlaying otherNowPlaying;
  testsupport::FakeMediaPlayer* otherEngine = nullptr;
  player::PlayerPorts ports;
  ports.host = &otherHost;
  ports.server = &otherServer;
  ports.library = &otherLibrary;
  ports.nowPlaying = &otherNowPlaying;
  ports.engines = [&](bool preview) -> std::unique_ptr<media::MediaPlayer> {
    auto p = std::make_unique<testsupport::FakeMediaPlayer>();
    if (!preview) otherEngine = p.get();
    return p;
  };
  player::PlayerFactory other(std::move(ports));

  auto a = title("Show 第1集", 600), b = title("Show 第2集", 600);
  library.list = {b, a};  // only this factory's library has the next episode
  auto vc = open(a);
  other.present(a);
  run();
  auto otherVc = other.current();
  ASSERT_TRUE(vc);
  ASSERT_TRUE(otherVc);
  EXPECT_NE(vc, otherVc);
  EXPECT_EQ(players.current(), vc);
  EXPECT_EQ(&otherVc->players(), &other);
  EXPECT_EQ(server.starts, 1);
  EXPECT_EQ(otherServer.starts, 1);
  EXPECT_EQ(engine->loadedURLs.back(), address(5555, a));
  ASSERT_TRUE(otherEngine);
  EXPECT_EQ(otherEngine->loadedURLs.back(), address(7777, a));
  EXPECT_TRUE(host.isPresented(*vc));
  EXPECT_FALSE(host.isPresented(*otherVc));
  EXPECT_TRUE(otherHost.isPresented(*otherVc));
  EXPECT_TRUE(nowPlaying.commands);
  EXPECT_TRUE(otherNowPlaying.commands);
  EXPECT_FALSE(vc->nextHidden());
  EXPECT_TRUE(otherVc->nextHidden());

  // Leaving one player leaves the other playing.
  otherHost.dismiss(*otherVc);
  EXPECT_FALSE(other.current());
  EXPECT_FALSE(otherNowPlaying.commands);
  EXPECT_EQ(players.current(), vc);
  EXPECT_TRUE(nowPlaying.commands);
  EXPECT_EQ(engine->timeControlStatus(), TimeControl::playing);
}

// A factory missing the server, the library or the engines makes no player.
TEST_F(PlayerTest, AFactoryWithoutARequiredPortMakesNoPlayer) {
  struct Case {
    const char* missing;
    void (*clear)(player::PlayerPorts&);
  } cases[] = {{"server", [](player::PlayerPorts& p) { p.server = nullptr; }},
               {"library", [](player::PlayerPorts& p) { p.library = nullptr; }},
               {"engines", [](player::PlayerPorts& p) { p.engines = nullptr; }}};
  for (const auto& c : cases) {
    player::PlayerFactory incomplete(players.ports());
    c.clear(incomplete.ports());
    EXPECT_THROW(incomplete.create(title("T")), std::logic_error) << c.missing;
    EXPECT_THROW(incomplete.present(title("T")), std::logic_error) << c.missing;
    EXPECT_FALSE(incomplete.current()) << c.missing;
  }
  EXPECT_EQ(server.starts, 0);
  EXPECT_TRUE(host.shown.empty());
}

// ---------------------------------------------------------------- resume and intro

TEST_F(PlayerTest, ResumeOrIntroSkipAtLoad) {
  struct Case {
    std::optional<double> saved;
    double duration;
    std::optional<std::vector<double>> skip;
    std::optional<double> seekTo;
    std::string hud;
  } cases[] = {
      {10.0, 0, std::nullopt, std::nullopt, ""},
      {100, 0, std::nullopt, 97, "Resuming from 1:37"},
      {100, 125, std::nullopt, std::nullopt, ""},
      {100, 131, std::nullopt, 97, "Resuming from 1:37"},
      {std::nullopt, 600, std::vector<double>{1.0, 0}, std::nullopt, ""},
      // Intro end 45 is not greater than the saved 50: that title resumes instead.
      {50, 600, std::vector<double>{45, 0}, 47, "Resuming from 0:47"},
      {std::nullopt, 600, std::vector<double>{45, 0}, 45, "Skipped intro 0:45"},
      {5, 600, std::vector<double>{45, 0}, 45, "Skipped intro 0:45"},
      // Resume wins over the intro skip.
      {200, 600, std::vector<double>{45, 0}, 197, "Resuming from 3:17"},
      // An intro end past this episode's end (set on a longer one) is not
      // skipped to; with the length unknown it is.
      {std::nullopt, 600, std::vector<double>{700, 0}, std::nullopt, ""},
      {std::nullopt, 600, std::vector<double>{599.5, 0}, std::nullopt, ""},
      {std::nullopt, 0, std::vector<double>{700, 0}, 700, "Skipped intro 11:40"},
  };
  for (const auto& c : cases) {
    auto it = title("T", c.duration, std::string("series"));
    if (c.saved) ud().set("pos-" + it.id, *c.saved);
    if (c.skip)
      ud().set("skip-series", *c.skip);
    else
      ud().remove("skip-series");
    auto vc = open(it);
    SCOPED_TRACE(c.hud);
    if (c.seekTo) {
      ASSERT_EQ(engine->seeks.size(), 1u);
      EXPECT_DOUBLE_EQ(engine->seeks[0].to, *c.seekTo);
      EXPECT_EQ(engine->seeks[0].tolBefore, 0);
      EXPECT_EQ(engine->seeks[0].tolAfter, 0);
      EXPECT_EQ(vc->hudText(), c.hud);
    } else {
      EXPECT_TRUE(engine->seeks.empty());
    }
    EXPECT_EQ(engine->playCalls, 1);
    host.dismiss(*vc);
  }
}

TEST_F(PlayerTest, PlaybackStartsOnlyAfterTheResumeSeekCompletes) {
  auto it = title("T", 600);
  ud().set("pos-" + it.id, 300);
  PlayerVC::desktopDefault = true;
  players.present(it);
  engine->holdSeeks = true;
  run();
  auto vc = players.current();
  // The seek was issued from the load task; hold it.
  EXPECT_EQ(engine->playCalls, 0);
  engine->releaseSeeks();
  run();
  EXPECT_EQ(engine->playCalls, 1);
  EXPECT_EQ(vc->hudText(), "Resuming from 4:57");
}

// ---------------------------------------------------------------- position memory

TEST_F(PlayerTest, SavePositionRules) {
  struct Case {
    double duration, t;
    bool watchedBefore;
    std::optional<double> pos;
    bool watched, posted;
  } cases[] = {
      {600, 571, false, std::nullopt, true, true},
      {600, 570, false, 570, false, true},
      {0, 5000, false, 5000, false, true},
      {600, 0, false, std::nullopt, false, false},
      {600, 60, true, 60, true, true},    // kept up to the first minute
      {600, 61, true, 61, false, true},   // cleared after it
  };
  for (const auto& c : cases) {
    auto it = title("T", c.duration);
    if (c.watchedBefore) ud().set("watched-" + it.id, true);
    auto vc = open(it);
    engine->setTime(c.t);
    posted.clear();
    vc->savePosition();
    run();
    auto pos = ud().object("pos-" + it.id);
    if (c.pos)
      EXPECT_EQ(pos.get<double>(), *c.pos) << c.t;
    else
      EXPECT_TRUE(pos.is_null()) << c.t;
    EXPECT_EQ(ud().boolValue("watched-" + it.id), c.watched) << c.t;
    EXPECT_EQ(!posted.empty(), c.posted) << c.t;
    EXPECT_EQ(ud().object("played-" + it.id).is_number(), c.posted);
    host.dismiss(*vc);
  }
}

TEST_F(PlayerTest, TickSavesOnceMoreThanFiveSecondsHavePassed) {
  auto it = title("T", 600);
  auto vc = open(it);
  std::vector<double> saves;
  auto note = plat::NotificationCenter::shared().observe(
      plat::kPlaybackChanged, [&](const nlohmann::json&) { saves.push_back(ud().doubleValue("pos-" + it.id)); });
  engine->playTo(12.0, 0.5, env.exec());
  run();
  // The first tick at t = 0.5 saves (the last save is "long ago"), then one save
  // each time more than 5 s have passed: 6.0 and 11.5.
  ASSERT_EQ(saves.size(), 3u);
  EXPECT_DOUBLE_EQ(saves[0], 0.5);
  EXPECT_DOUBLE_EQ(saves[1], 6.0);
  EXPECT_DOUBLE_EQ(saves[2], 11.5);
  // Leaving saves too.
  engine->setTime(13);
  host.dismiss(*vc);
  run();
  EXPECT_EQ(ud().doubleValue("pos-" + it.id), 13);
}

TEST_F(PlayerTest, SwitchingTitlesSavesUnderTheTitleThatWasPlaying) {
  auto a = title("A", 600), b = title("B", 600);
  auto vc = open(a);
  engine->setTime(100);
  server.answerAtOnce = false;
  vc->load(b);  // saves A at 100 before `item` changes
  EXPECT_EQ(ud().doubleValue("pos-" + a.id), 100);
  // While the server check for B waits, A keeps playing: its time is saved
  // under A, never under B.
  engine->playTo(120, 0.5, env.exec());
  EXPECT_TRUE(ud().object("pos-" + b.id).is_null());
  EXPECT_GE(ud().doubleValue("pos-" + a.id), 110);
  // The check fails: the player keeps A's media, and `item` goes back to A.
  server.answer(0, 0);
  run();
  EXPECT_TRUE(vc->errorText());
  EXPECT_EQ(vc->item().id, a.id);
  engine->playTo(140, 0.5, env.exec());
  EXPECT_TRUE(ud().object("pos-" + b.id).is_null());
  EXPECT_GE(ud().doubleValue("pos-" + a.id), 130);
}

TEST_F(PlayerTest, ALoadReplacedByANewerOneCannotShowItsResult) {
  auto a = title("A", 600), b = title("B", 600);
  server.answerAtOnce = false;
  players.present(a);
  run();
  auto vc = players.current();
  vc->load(b);
  run();  // B's files are looked at
  ASSERT_EQ(server.waiting.size(), 2u);
  server.answer(1, 5555);  // B is ready first
  run();
  server.answer(0, 0);  // the stale check for A fails late
  run();
  EXPECT_FALSE(vc->errorText());
  ASSERT_EQ(engine->loadedURLs.size(), 1u);
  EXPECT_EQ(engine->loadedURLs[0], address(5555, b));
  EXPECT_EQ(engine->playCalls, 1);
}

// An engine plugin that cannot be opened ends, after the usual recoveries, in
// the error text with the reason, and nothing worse happens.
TEST_F(PlayerTest, EnginePluginThatCannotBeOpenedEndsInTheErrorTextWithTheReason) {
  testsupport::TempDir empty;
  ::setenv("TROVANE_PLUGIN_DIR", empty.path().c_str(), 1);
  media::EngineLoader loader;
  players.ports().engines = player::headlessEngines(server, loader);
  auto vc = open(title("T", 600));
  ::unsetenv("TROVANE_PLUGIN_DIR");
  ASSERT_TRUE(vc);
  for (int i = 0; i < 3 && !vc->errorText(); ++i) wait(1);
  ASSERT_TRUE(vc->errorText());
  EXPECT_EQ(*vc->errorText(), "Playback failed\nengine -1\nThe media engine could not be loaded: cannot find "
                              "libtrovane-engine.so (looked in " + empty.path().string() +
                              ")\n\nPlease send me a screenshot");
  EXPECT_FALSE(loader.loaded());
}

// ---------------------------------------------------------------- recovery

TEST_F(PlayerTest, TwoRecoveriesWithinTwoMinutesThenTheErrorText) {
  auto it = title("T", 600);
  auto vc = open(it);
  engine->setTime(42);
  media::MediaError e{"mpv", -13, "loading failed", nullptr};

  engine->failToEnd(e);
  run();
  EXPECT_EQ(vc->lastRecoverLog(), "QVPlayer recover try=1 err=mpv -13 spatialOff=0");
  ASSERT_EQ(engine->seeks.size(), 1u);
  EXPECT_EQ(engine->seeks.back().to, 42);  // resumes at the current time
  EXPECT_EQ(engine->loadedURLs.size(), 2u);
  EXPECT_EQ(engine->playCalls, 2);

  wait(100);
  engine->failItem(e);  // time is 0 now, so the stored position is used
  run();
  EXPECT_EQ(vc->lastRecoverLog(), "QVPlayer recover try=2 err=mpv -13 spatialOff=0");
  EXPECT_FALSE(vc->errorText());

  wait(100);
  engine->failItem(e);
  run();
  ASSERT_TRUE(vc->errorText());
  EXPECT_EQ(*vc->errorText(), "Playback failed\nmpv -13\nloading failed\n\nPlease send me a screenshot");
  EXPECT_FALSE(vc->hidePending());
  EXPECT_EQ(engine->loadedURLs.size(), 3u);

  // More than 120 s after the last attempt the count starts again.
  wait(121);
  engine->failItem(e);
  run();
  EXPECT_EQ(vc->lastRecoverLog(), "QVPlayer recover try=1 err=mpv -13 spatialOff=0");
}

TEST_F(PlayerTest, ErrorTextCarriesTheUnderlyingErrorAndTheLastLogEntry) {
  auto it = title("T", 600);
  auto vc = open(it);
  // The segment went after the title started.
  library.report.complete = false;
  library.report.segments = 30;
  library.report.missingSegments = 1;
  library.report.ranges = {{70, 80}};
  auto inner = std::make_shared<media::MediaError>(media::MediaError{"http", 404, "not found", nullptr});
  media::MediaError e{"mpv", -13, "loading failed", inner};
  for (int i = 0; i < 3; ++i) {
    engine->currentItem()->addLogEvent({404, "ffmpeg", "HTTP error 404 Not Found", "seg00007.ts"});
    engine->failItem(e);
    run();
  }
  ASSERT_TRUE(vc->errorText());
  EXPECT_EQ(*vc->errorText(),
            "Part of this title is missing: 1 of 30 pieces (1:10–1:20).\n"
            "Resume in the library downloads just those pieces; you can play what is there now.\n\n"
            "mpv -13\nloading failed\n↳ http 404\n"
            "log: 404 ffmpeg HTTP error 404 Not Found seg00007.ts");
  // The details go to the debug log as well, on one line.
  EXPECT_NE(plat::readFile(plat::downloadRoot() / "debug.log")
                .value_or("")
                .find("player " + it.id + " files missing or short: mpv -13 loading failed ↳ http 404 log: 404 "
                      "ffmpeg HTTP error 404 Not Found seg00007.ts\n"),
            std::string::npos);
}

// What the engine says of a failure never decides that files are damaged:
// only the library's look at the disk does. With every file whole, even a
// read failure or an early end is "Playback failed" with its details.
TEST_F(PlayerTest, AFailureIsTheFilesOnlyWhenTheDiskSaysSo) {
  player::FilesReport gone;
  gone.complete = false;
  gone.segments = 60;
  gone.missingSegments = 1;
  gone.ranges = {{8, 10}};
  struct Case {
    const char* name;
    media::MediaError error;
    bool whole;
    std::string lang, text;
  } cases[] = {
      {"read failure, files whole", {"mpv", -13, "loading failed", nullptr}, true, "en",
       "Playback failed\nmpv -13\nloading failed\n\nPlease send me a screenshot"},
      {"unknown format, files whole", {"mpv", -17, "unrecognized file format", nullptr}, true, "zh",
       "播放失败\nmpv -17\nunrecognized file format\n\n请截图发给我"},
      {"ended early, files whole", {"player", -1, "Playback ended early at 0:42", nullptr}, true, "en",
       "Playback failed\nplayer -1\nPlayback ended early at 0:42\n\nPlease send me a screenshot"},
      {"a segment gone", {"mpv", -20, "something", nullptr}, false, "en",
       "Part of this title is missing: 1 of 60 pieces (0:08–0:10).\n"
       "Resume in the library downloads just those pieces; you can play what is there now.\n\nmpv -20\nsomething"},
      {"a segment gone, Chinese", {"mpv", -13, "loading failed", nullptr}, false, "zh",
       "这部片缺少 1 / 60 段（0:08–0:10）。\n"
       "在片库中点击「继续」只会重新下载缺少的部分；现在也可以播放已有的部分。\n\nmpv -13\nloading failed"},
  };
  testsupport::RecordingScreen screen;
  host.screen = &screen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setLanguage(c.lang);
    library.report = {};
    auto it = title("T", 600);
    auto vc = open(it);
    // The files go (or stay) while it plays.
    library.report = c.whole ? player::FilesReport{} : gone;
    library.checked.clear();
    for (int i = 0; i < 3; ++i) {
      engine->failItem(c.error);
      run();
    }
    ASSERT_TRUE(vc->errorText());
    EXPECT_EQ(*vc->errorText(), c.text);
    EXPECT_FALSE(vc->spinning());
    EXPECT_EQ(library.checked, std::vector<std::string>{it.id});  // asked once, at the final failure
    host.dismiss(*vc);
  }
  host.screen = nullptr;
}

TEST_F(PlayerTest, ReportsOfAReplacedItemAreIgnored) {
  auto vc = open(title("T", 600));
  auto old = engine->currentItem();
  media::MediaError e{"mpv", -13, "x", nullptr};
  engine->failToEnd(e);  // first recovery replaces the item
  run();
  ASSERT_NE(engine->currentItem(), old);
  old->setStatus(media::MediaItem::Status::failed);
  engine->onItemStatus(old);
  engine->onFailedToPlayToEnd(old, e);
  engine->onPlayedToEnd(old);
  run();
  EXPECT_EQ(vc->recoverTries(), 1);
  EXPECT_FALSE(vc->outroFired());
}

TEST_F(PlayerTest, RecoveryBuildsTheAddressFromTheCurrentPort) {
  auto it = title("T", 600);
  auto vc = open(it);
  server.portNow = 6001;  // the server came back on another port
  engine->failToEnd(media::MediaError{"mpv", -13, "x", nullptr});
  run();
  EXPECT_EQ(engine->loadedURLs.back(), address(6001, it));
}

TEST_F(PlayerTest, AudioStartFailureTurnsSpatialAudioOffForLaterItems) {
  auto vc = open(title("T", 600));
  auto deep = std::make_shared<media::MediaError>(media::MediaError{"x", -66681, "", nullptr});
  auto mid = std::make_shared<media::MediaError>(media::MediaError{"y", 5, "", deep});
  engine->failToEnd(media::MediaError{"z", 1, "", mid});
  run();
  EXPECT_TRUE(PlayerVC::spatialAudioOff);
  EXPECT_TRUE(engine->currentItem()->options().spatialAudioOff);
  EXPECT_EQ(vc->lastRecoverLog(), "QVPlayer recover try=1 err=z 1 spatialOff=1");
  EXPECT_FALSE(PlayerVC::isAudioStartFailure(std::nullopt));
  EXPECT_FALSE(PlayerVC::isAudioStartFailure(media::MediaError{"x", 66681, "", nullptr}));
}

TEST_F(PlayerTest, AnEarlyEndIsAFailureNotTheEnd) {
  struct Case {
    bool requestFailed;  // the engine logged a failed request for the title
    double endAt;
    bool failure;
  } cases[] = {
      {true, 8, true},     // the stream broke off at 8 s of 120
      {false, 8, false},   // the playlist overstates the length: a real end
      {true, 118, false},  // a missing segment, but the end is where it belongs
  };
  for (const auto& c : cases) {
    auto a = title("Show 第1集", 120), b = title("Show 第2集", 120);
    library.list = {b, a};
    auto vc = open(a);
    engine->setDuration(120);
    engine->setTime(c.endAt);
    ud().set("pos-" + a.id, c.endAt);
    if (c.requestFailed) engine->currentItem()->addLogEvent({404, "ffmpeg", "HTTP error 404 Not Found", ""});
    engine->playToEnd();
    run();
    SCOPED_TRACE(c.endAt);
    EXPECT_EQ(ud().boolValue("watched-" + a.id), !c.failure);
    EXPECT_EQ(vc->recoverTries(), c.failure ? 1 : 0);  // recovery runs instead
    if (c.failure) {
      EXPECT_EQ(ud().doubleValue("pos-" + a.id), c.endAt);
    }
    wait(3.5);
    EXPECT_EQ(vc->item().id, c.failure ? a.id : b.id);  // no next episode after a failure
    host.dismiss(*vc);
  }
}

// A seek the engine could not do is no end of the title: the engine says so
// (the player shows it and records nothing).
TEST_F(PlayerTest, AFailedSeekIsNeverTheEnd) {
  {
    auto a = title("Show 第1集", 600), b = title("Show 第2集", 600);
    library.list = {b, a};
    ud().set("pos-" + a.id, 200);
    auto vc = open(a);
    engine->setDuration(600);
    EXPECT_EQ(engine->seeks.back().to, 197);  // resumed
    engine->setTime(205);
    engine->holdSeeks = true;
    vc->skip(-600);  // to the start
    EXPECT_EQ(engine->seeks.back().to, 0);
    engine->setTime(600);  // where the failed seek left the engine
    engine->onSeekFailed(engine->currentItem(), 0);
    engine->setTime(205);
    engine->releaseSeeks(false);
    run();
    EXPECT_EQ(vc->hudText(), "Couldn't go to 0:00");
    EXPECT_FALSE(ud().boolValue("watched-" + a.id));
    EXPECT_EQ(ud().doubleValue("pos-" + a.id), 200);
    EXPECT_FALSE(vc->nextPending());
    wait(3.5);
    EXPECT_EQ(vc->item().id, a.id);
    // The position is saved as usual from there.
    host.dismiss(*vc);
    EXPECT_EQ(ud().doubleValue("pos-" + a.id), 205);
    EXPECT_FALSE(ud().boolValue("watched-" + a.id));
    setLanguage("zh");
    vc->seekFailed(0);
    EXPECT_EQ(vc->hudText(), "无法跳转到 0:00");
    setLanguage("en");
  }
}

// The engine alone tells a real end from a failed seek: an end it reports
// while the completions of seeks it replaced (or of the last one) are still to
// come is the end of the title, as it is after two quick seeks near the end
// or one to the last second.
TEST_F(PlayerTest, AnEndTheEngineReportsWhileSeeksAreStillToCompleteIsTheEnd) {
  for (int seeks : {1, 2}) {
    SCOPED_TRACE(seeks);
    auto a = title("Show 第1集", 600), b = title("Show 第2集", 600);
    library.list = {b, a};
    auto vc = open(a);
    engine->setDuration(600);
    engine->setTime(540);
    engine->holdSeeks = true;
    for (int i = 0; i < seeks; ++i) vc->skip(60);
    EXPECT_DOUBLE_EQ(engine->seeks.back().to, 599);  // the last second
    engine->playToEnd();
    run();
    EXPECT_NE(vc->hudText().find("Next episode in 3s"), std::string::npos) << vc->hudText();
    EXPECT_TRUE(ud().boolValue("watched-" + a.id));
    EXPECT_TRUE(vc->nextPending());
    engine->releaseSeeks(false);
    run();
    EXPECT_EQ(engine->seeks.back().to, 599) << "it went back as from a failed seek";
    EXPECT_TRUE(vc->nextPending());
    wait(3.1);
    run();
    EXPECT_EQ(vc->item().id, b.id);
    host.dismiss(*vc);
    run();
  }
}

// From the finished state (the engine holding at the end it reached, or the
// outro's pause) a seek plays on, as it does anywhere else; a player the user
// paused stays paused.
TEST_F(PlayerTest, ASeekFromTheFinishedStatePlaysOn) {
  struct Case {
    const char* name;
    std::string finish;  // "end", "outro" or "" (paused by the user)
    player::KeyAction key;
    double to;
    bool plays;
  };
  const Case cases[] = {
      {"end, Shift+Left", "end", player::KeyAction::back60, 540, true},
      {"end, Left", "end", player::KeyAction::back, 590, true},
      {"outro, Shift+Left", "outro", player::KeyAction::back60, 500, true},
      {"paused by the user", "", player::KeyAction::back60, 500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vc = open(title("Alone", 600));
    engine->setDuration(600);
    if (c.finish == "end") {
      engine->setTime(600);
      engine->playToEnd();
    } else if (c.finish == "outro") {
      engine->setTime(560);
      vc->finishAndNext("outro");
    } else {
      engine->setTime(560);
      vc->playButton();
    }
    run();
    ASSERT_EQ(engine->timeControlStatus(), TimeControl::paused);
    vc->perform(c.key);
    run();
    EXPECT_DOUBLE_EQ(engine->seeks.back().to, c.to);
    EXPECT_EQ(engine->timeControlStatus(), c.plays ? TimeControl::playing : TimeControl::paused);
    host.dismiss(*vc);
    run();
  }
}

// Played on from the finished state to the end again, the title is finished
// once more: Play there starts it over and plays.
TEST_F(PlayerTest, PlayAfterASecondEndStartsOverAndPlays) {
  auto vc = open(title("Alone", 600));
  engine->setDuration(600);
  engine->setTime(600);
  engine->playToEnd();
  run();
  vc->perform(player::KeyAction::back);
  run();
  ASSERT_EQ(engine->timeControlStatus(), TimeControl::playing);
  engine->setTime(600);
  engine->playToEnd();
  run();
  ASSERT_EQ(engine->timeControlStatus(), TimeControl::paused);
  vc->playButton();
  run();
  EXPECT_DOUBLE_EQ(engine->seeks.back().to, 0);
  EXPECT_EQ(engine->timeControlStatus(), TimeControl::playing);
}

// A question over the player (its own, the speech model's; or any dialog over
// its window) pauses the video; once every question is gone it plays on if it
// played before. A title whose loading ends behind a question waits for it.
TEST_F(PlayerTest, AQuestionPausesTheVideoWhichPlaysOnAfterIt) {
  testsupport::RecordingScreen screen;
  host.screen = &screen;
  for (bool playing : {true, false}) {
    SCOPED_TRACE(playing ? "playing" : "paused");
    screen.alerts.clear();
    auto vc = open(title("Alone", 600));
    if (!playing) vc->playButton();
    ASSERT_EQ(engine->timeControlStatus(), playing ? TimeControl::playing : TimeControl::paused);
    vc->extras().requestWhisperSubs(std::nullopt);  // the model is not there: it asks
    ASSERT_EQ(screen.alerts.size(), 1u);
    EXPECT_EQ(engine->timeControlStatus(), TimeControl::paused);
    EXPECT_TRUE(vc->controlsVisible());
    vc->questionShown();  // the dialog blocks the window too
    ASSERT_TRUE(screen.alerts[0].closed);
    screen.alerts[0].closed();
    run();
    EXPECT_EQ(engine->timeControlStatus(), TimeControl::paused) << "another question is still open";
    vc->questionEnded();
    run();
    EXPECT_EQ(engine->timeControlStatus(), playing ? TimeControl::playing : TimeControl::paused);
    vc->questionEnded();  // an unpaired end changes nothing
    EXPECT_EQ(engine->timeControlStatus(), playing ? TimeControl::playing : TimeControl::paused);
    host.dismiss(*vc);
    run();
  }
  // A title loaded while a question is open starts once it is answered.
  server.answerAtOnce = false;
  auto vc = open(title("Alone", 600));
  vc->questionShown();
  server.answer(0, 5555);
  run();
  EXPECT_EQ(engine->timeControlStatus(), TimeControl::paused);
  vc->questionEnded();
  run();
  EXPECT_EQ(engine->timeControlStatus(), TimeControl::playing);
  host.dismiss(*vc);
  run();
}

// A play that comes while the engines are not ready (their plugin still
// opening) waits for them; nothing is made or shown before.
TEST_F(PlayerTest, APlayWaitsUntilTheEnginesAreReady) {
  std::vector<std::function<void()>> waiting;
  players.ports().enginesReady = [&](std::function<void()> then) { waiting.push_back(std::move(then)); };
  auto a = title("First", 600), b = title("Second", 600);
  players.present(a);
  players.present(b);
  run();
  EXPECT_FALSE(players.current());
  EXPECT_EQ(engine, nullptr);
  EXPECT_EQ(server.starts, 2) << "the server starts at once";
  ASSERT_EQ(waiting.size(), 2u);
  for (auto& then : waiting) then();
  run();
  auto vc = players.current();
  ASSERT_TRUE(vc);
  EXPECT_TRUE(vc->isPresented());
  EXPECT_EQ(vc->item().id, b.id);  // the newest play wins, on the same screen
  EXPECT_EQ(engine->loadedURLs.back(), address(5555, b));
  host.dismiss(*vc);
  run();
}

// ---------------------------------------------------------------- end, outro, next

TEST_F(PlayerTest, EndMarksWatchedAndMovesToTheNextEpisodeAfterThreeSeconds) {
  auto a = title("Show 第1集", 120), b = title("Show 第2集", 120);
  library.list = {b, a};
  ud().set("pos-" + a.id, 50);
  auto vc = open(a);
  EXPECT_FALSE(vc->nextHidden());
  engine->setDuration(120);
  engine->setTime(120);
  engine->playToEnd();
  run();
  EXPECT_TRUE(ud().boolValue("watched-" + a.id));
  EXPECT_TRUE(ud().object("pos-" + a.id).is_null());
  EXPECT_EQ(vc->hudText(), "Next episode in 3s\nShow 第2集");
  EXPECT_TRUE(vc->nextPending());
  wait(2.9);
  EXPECT_EQ(vc->item().id, a.id);
  wait(0.2);
  run();
  EXPECT_EQ(vc->item().id, b.id);
  EXPECT_EQ(engine->loadedURLs.back(), address(5555, b));
}

// Every end the engine reports, and every outro, is acted on exactly once:
// the next episode's countdown (one switch at its end), or "Finished". A
// seek after an end, or from the finished state, plays to the end again,
// and that end is acted on too; an end within the outro's countdown is that
// countdown's; a countdown a seek cancelled switches nothing, and the end
// played to afterwards is acted on.
TEST_F(PlayerTest, EveryEndAndOutroIsActedOnExactlyOnce) {
  enum class Do { end, outro, seek, play, wait };
  struct Step {
    Do what;
    double value = 0;  // seek: the target; wait: seconds
  };
  const std::string next = "Next episode in 3s\nShow 第2集", outroNext = "Skipping outro. " + next;
  struct Case {
    const char* name;
    bool withNext, withOutro;
    std::vector<Step> steps;
    std::vector<std::string> endings;
    bool switched;
  };
  const Case cases[] = {
      {"end", true, false, {{Do::end}, {Do::wait, 3.1}}, {next}, true},
      {"end, no next episode", false, false, {{Do::end}, {Do::wait, 3.1}}, {"Finished"}, false},
      {"outro, its end within the countdown", true, true, {{Do::outro}, {Do::wait, 1}, {Do::end}, {Do::wait, 2.2}},
       {outroNext}, true},
      {"seek after the end, into the last seconds",
       true,
       false,
       {{Do::end}, {Do::wait, 1}, {Do::seek, 1496}, {Do::wait, 2.5}, {Do::end}, {Do::wait, 3.1}},
       {next, next},
       true},
      {"seek from the finished state",
       false,
       false,
       {{Do::end}, {Do::seek, 1495}, {Do::end}},
       {"Finished", "Finished"},
       false},
      {"play from the finished state", false, false, {{Do::end}, {Do::play}, {Do::end}}, {"Finished", "Finished"},
       false},
      {"outro's countdown cancelled within the outro",
       true,
       true,
       {{Do::outro}, {Do::seek, 1398}, {Do::wait, 3.1}, {Do::end}, {Do::wait, 3.1}},
       {outroNext, next},
       true},
      {"outro's countdown cancelled below the outro",
       true,
       true,
       {{Do::outro}, {Do::seek, 1300}, {Do::wait, 3.1}, {Do::outro}, {Do::wait, 3.1}},
       {outroNext, outroNext},
       true},
      {"outro without a next episode, played on to the end",
       false,
       true,
       {{Do::outro}, {Do::play}, {Do::end}},
       {"Finished", "Finished"},
       false},
      {"outro, then a seek from its end into it", true, true,
       {{Do::outro}, {Do::end}, {Do::seek, 1450}, {Do::wait, 3.1}, {Do::end}, {Do::wait, 3.1}},
       {outroNext, next}, true},
  };
  testsupport::RecordingScreen screen;
  host.screen = &screen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = title("Show 第1集", 1500, std::string("g")), b = title("Show 第2集", 1500, std::string("g"));
    library.list = c.withNext ? std::vector<player::Title>{b, a} : std::vector<player::Title>{a};
    if (c.withOutro)
      ud().set("skip-g", std::vector<double>{0, 100});
    else
      ud().remove("skip-g");
    auto vc = open(a);
    engine->setDuration(1500);
    auto* first = engine;
    screen.huds.clear();
    for (const auto& step : c.steps) {
      switch (step.what) {
        case Do::end:  // at the end, at once
          engine->setTime(1500);
          engine->playToEnd();
          break;
        case Do::outro:  // played into the outro (100 s before the end)
          engine->setTime(1390);
          engine->playTo(1400.5, 0.5, env.exec());
          break;
        case Do::seek: vc->seek(step.value); break;
        case Do::play: vc->playButton(); break;
        case Do::wait: wait(step.value); break;
      }
      run();
    }
    EXPECT_EQ(testsupport::endings(screen.huds), c.endings);
    EXPECT_EQ(std::count(first->loadedURLs.begin(), first->loadedURLs.end(), address(5555, b)), c.switched ? 1 : 0);
    EXPECT_EQ(vc->item().id, c.switched ? b.id : a.id);
    // Finished: watched, with no position kept (also when the outro finished it).
    EXPECT_TRUE(ud().boolValue("watched-" + a.id));
    EXPECT_TRUE(ud().object("pos-" + a.id).is_null());
    EXPECT_FALSE(vc->errorText());
    host.dismiss(*vc);
    run();
    EXPECT_TRUE(ud().boolValue("watched-" + a.id));
  }
  host.screen = nullptr;
}

TEST_F(PlayerTest, EndWithoutNextEpisodeKeepsPlayingStateButOutroPauses) {
  for (std::string reason : {"end", "outro"}) {
    auto vc = open(title("Alone", 600));
    EXPECT_EQ(engine->timeControlStatus(), TimeControl::playing);
    vc->finishAndNext(reason);
    run();
    EXPECT_EQ(engine->timeControlStatus(), reason == "outro" ? TimeControl::paused : TimeControl::playing);
    EXPECT_EQ(vc->hudText(), "Finished");
    EXPECT_TRUE(vc->controlsVisible());
    EXPECT_FALSE(vc->hidePending());
    host.dismiss(*vc);
  }
}

TEST_F(PlayerTest, DeletingThePlayingTitleEndsItAsAtItsEndWithoutAnError) {
  struct Case {
    bool withNext;
    std::string hud;
  };
  for (const Case& c : {Case{false, "Finished"}, Case{true, "Next episode in 3s\nShow 第2集"}}) {
    auto a = title("Show 第1集", 120), b = title("Show 第2集", 120);
    library.list = c.withNext ? std::vector<player::Title>{b, a} : std::vector<player::Title>{a};
    auto vc = open(a);
    engine->setTime(40);
    ASSERT_EQ(engine->timeControlStatus(), TimeControl::playing);
    auto* gone = engine;
    // Another title leaving the library changes nothing.
    library.list.push_back(title("Other", 60));
    players.libraryChanged();
    library.list.pop_back();
    players.libraryChanged();
    EXPECT_TRUE(gone->currentItem());

    library.list.erase(std::remove_if(library.list.begin(), library.list.end(),
                                      [&](const player::Title& t) { return t.id == a.id; }),
                       library.list.end());
    players.libraryChanged();
    run();
    EXPECT_FALSE(gone->currentItem()) << "the engine still reads the deleted title";
    EXPECT_EQ(vc->hudText(), c.hud);
    EXPECT_FALSE(vc->errorText());
    EXPECT_FALSE(ud().boolValue("watched-" + a.id)) << "nothing is recorded of a deleted title";
    // What the engine still reports of the gone title is no failure to show.
    gone->failToEnd(media::MediaError{"mpv", -13, "loading failed", nullptr});
    run();
    EXPECT_FALSE(vc->errorText());
    if (c.withNext) {
      wait(3.1);
      run();
      EXPECT_EQ(vc->item().id, b.id);
    }
    host.dismiss(*vc);
    run();
  }
}

// Play at the end of a finished title (where the engine holds, and where
// playing would do nothing) starts it over; anywhere else Play goes on from
// where the player stands. What decides is the player's finished state, not
// where it stands.
TEST_F(PlayerTest, PlayStartsOverOnlyFromTheFinishedStateAtTheEnd) {
  struct Case {
    const char* name;
    std::function<void(PlayerVC&, testsupport::FakeMediaPlayer&)> before;  // ends paused
    bool startsOver;
  };
  auto end = [](PlayerVC&, testsupport::FakeMediaPlayer& e) {
    e.setTime(600);
    e.playToEnd();
  };
  const Case cases[] = {
      {"finished by its end", end, true},
      {"finished, sought back and paused",
       [end](PlayerVC& vc, testsupport::FakeMediaPlayer& e) {
         end(vc, e);
         vc.seek(300);
         vc.playButton();
       },
       false},
      {"paused by the user on the last frame, never ended",
       [](PlayerVC& vc, testsupport::FakeMediaPlayer& e) {
         e.setTime(599.96);
         vc.playButton();
       },
       false},
      {"finished by the outro's pause",
       [](PlayerVC& vc, testsupport::FakeMediaPlayer& e) {
         e.setTime(560);
         vc.finishAndNext("outro");
       },
       false},
      {"finished, then a seek the engine could not do",
       [end](PlayerVC& vc, testsupport::FakeMediaPlayer& e) {
         end(vc, e);
         e.holdSeeks = true;
         vc.seek(300);  // plays, as from the finished state
         e.onSeekFailed(e.currentItem(), 300);
         e.setTime(600);  // held where it stood: the end, paused
         e.setTimeControl(TimeControl::paused);
         e.releaseSeeks(false);
         e.holdSeeks = false;
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vc = open(title("Alone", 600));
    engine->setDuration(600);
    c.before(*vc, *engine);
    run();
    ASSERT_EQ(engine->timeControlStatus(), TimeControl::paused);
    const double at = engine->currentTime();
    const size_t seeks = engine->seeks.size();
    const int plays = engine->playCalls;
    vc->playButton();
    run();
    EXPECT_EQ(engine->playCalls, plays + 1);
    EXPECT_EQ(engine->timeControlStatus(), TimeControl::playing);
    if (c.startsOver) {
      ASSERT_EQ(engine->seeks.size(), seeks + 1);
      EXPECT_DOUBLE_EQ(engine->seeks.back().to, 0.0);
    } else {
      EXPECT_EQ(engine->seeks.size(), seeks);
      EXPECT_DOUBLE_EQ(engine->currentTime(), at);
    }
    host.dismiss(*vc);
    run();
  }
}

TEST_F(PlayerTest, DismissedDuringTheCountdownNoSwitchHappens) {
  auto a = title("Show 第1集", 120), b = title("Show 第2集", 120);
  library.list = {b, a};
  auto vc = open(a);
  vc->finishAndNext("end");
  host.dismiss(*vc);
  EXPECT_FALSE(players.current());
  wait(4);
  EXPECT_EQ(vc->item().id, a.id);
}

TEST_F(PlayerTest, OutroFiresOnlyWhilePlayingOnLongEnoughTitles) {
  struct Case {
    double outro, duration;
    TimeControl tc;
    bool scrubbing;
    double t;
    bool fires;
  } cases[] = {
      {90, 150, TimeControl::playing, false, 149, false},  // 150 is not > 60 + 90
      {90, 151, TimeControl::playing, false, 61, true},
      {90, 151, TimeControl::playing, false, 60.9, false},
      {90, 151, TimeControl::paused, false, 61, false},
      {90, 151, TimeControl::playing, true, 61, false},
      {1, 1000, TimeControl::playing, false, 999.5, false},
  };
  for (const auto& c : cases) {
    auto it = title("T", c.duration, std::string("g"));
    ud().set("skip-g", std::vector<double>{0, c.outro});
    auto vc = open(it);
    engine->setDuration(c.duration);
    engine->setTimeControl(c.tc);
    vc->setScrubbing(c.scrubbing);
    vc->tick(c.t);
    run();
    EXPECT_EQ(vc->outroFired(), c.fires) << c.outro << " " << c.duration << " " << c.t;
    host.dismiss(*vc);
  }
}

TEST_F(PlayerTest, SeekingBackCancelsTheSwitchAndReArmsTheOutro) {
  auto a = title("Show 第1集", 1500, std::string("g")), b = title("Show 第2集", 1500);
  library.list = {b, a};
  ud().set("skip-g", std::vector<double>{0, 100});
  auto vc = open(a);
  engine->setDuration(1500);
  engine->setTime(1400);
  vc->tick();
  EXPECT_TRUE(vc->outroFired());
  EXPECT_TRUE(vc->nextPending());
  EXPECT_EQ(vc->hudText(), "Skipping outro. Next episode in 3s\nShow 第2集");

  vc->seek(1398);  // cancels, still disarmed (1398 >= 1395)
  EXPECT_FALSE(vc->nextPending());
  EXPECT_TRUE(vc->outroFired());
  vc->seek(1380);  // below 1500 - 100 - 5: re-armed in the same update
  EXPECT_FALSE(vc->outroFired());
  wait(4);
  EXPECT_EQ(vc->item().id, a.id);
}

TEST_F(PlayerTest, NextEpisodeChoice) {
  auto cur = title("Show 第3集", 600);
  auto e5 = title("Show 第5集"), e4 = title("Show 第4集"), ep4 = title("Show EP4");
  auto other = title("Other 第4集");
  auto dl = title("Show 第4集");
  dl.done = false;
  // Equal numbers (EP4 and 第4集): the first in list order wins.
  library.list = {dl, e5, ep4, e4, other, cur};
  auto vc = players.create(cur);
  auto next = vc->nextItem();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id, ep4.id);

  // Series order: smallest larger order in the same group; ties go to the newest.
  auto s1 = title("A", 600, std::string("g"), 1);
  auto s3a = title("ignored", 600, std::string("g"), 3), s3b = title("ignored2", 600, std::string("g"), 3);
  auto s2other = title("A2", 600, std::string("h"), 2);
  auto s5 = title("A5", 600, std::string("g"), 5);
  library.list = {s3b, s5, s3a, s2other, s1};
  EXPECT_EQ(players.create(s1)->nextItem()->id, s3b.id);
  // No later order in the group: none, and the title rule is not tried.
  auto last = title("Show 第1集", 600, std::string("g"), 9);
  library.list.push_back(title("Show 第2集"));
  EXPECT_FALSE(players.create(last)->nextItem());
  // A group without an order falls back to the title rule across groups.
  auto noOrder = title("Show 第1集", 600, std::string("g"));
  EXPECT_EQ(players.create(noOrder)->nextItem()->title, "Show 第2集");
  // Without any episode marker there is no next title.
  EXPECT_FALSE(players.create(title("Plain title"))->nextItem());
}

TEST_F(PlayerTest, NextButtonAndPlayNext) {
  auto a = title("Show E1", 600), b = title("Show E2", 600);
  library.list = {b, a};
  auto vc = open(a);
  vc->nextButton();
  run();
  EXPECT_EQ(vc->item().id, b.id);
  vc->extras().playNext();  // no further episode
  EXPECT_EQ(vc->hudText(), "No next episode");
  EXPECT_EQ(vc->item().id, b.id);
}

// ---------------------------------------------------------------- skip settings

TEST_F(PlayerTest, SkipSettingsPerSeries) {
  auto it = title("T", 600, std::string("s"));
  auto vc = open(it);
  EXPECT_EQ(vc->skipTitle(), "Intro/Outro");
  EXPECT_EQ(vc->skipMenu().actions.size(), 2u);
  ud().set("skip-s", std::vector<double>{0, 90});
  vc->setSkip(30, std::nullopt);
  EXPECT_EQ(ud().object("skip-s"), nlohmann::json::array({30.0, 90.0}));
  EXPECT_EQ(vc->skipTitle(), "Intro/Outro ✓");
  ASSERT_EQ(vc->skipMenu().actions.size(), 3u);
  EXPECT_EQ(vc->skipMenu().actions[2].title, "Clear (intro 0:30 / outro 1:30)");
  vc->setSkip(-1, 0);
  EXPECT_TRUE(ud().object("skip-s").is_null());
  ud().set("skip-s", "garbage");
  EXPECT_EQ(vc->skipIntro(), 0);
  EXPECT_EQ(vc->skipOutro(), 0);

  // Menu actions: intro at the current time, outro from the end, clear.
  engine->setDuration(600);
  engine->setTime(75);
  vc->rebuildSkipMenu();
  vc->skipMenu().actions[0].run();
  EXPECT_EQ(vc->skipIntro(), 75);
  EXPECT_EQ(vc->hudText(), "Intro set to 1:15, skipped on every episode");
  engine->setTime(540);
  vc->skipMenu().actions[1].run();
  EXPECT_EQ(vc->skipOutro(), 60);
  EXPECT_EQ(vc->hudText(), "Outro set to last 1:00, auto-plays next episode");
  vc->skipMenu().actions[2].run();
  EXPECT_TRUE(ud().object("skip-s").is_null());
  EXPECT_EQ(vc->hudText(), "Intro/outro cleared");
}

TEST_F(PlayerTest, SeekClampsAndSkipSaysSo) {
  auto vc = open(title("T", 600));
  engine->setDuration(600);
  vc->seek(1000);
  EXPECT_EQ(engine->seeks.back().to, 599);
  vc->seek(-5);
  EXPECT_EQ(engine->seeks.back().to, 0);
  engine->setTime(100);
  vc->skip(-10);
  EXPECT_EQ(engine->seeks.back().to, 90);
  EXPECT_EQ(vc->hudText(), "Back 10s");
  vc->skip(60);
  EXPECT_EQ(vc->hudText(), "Forward 60s");
  setLanguage("zh");
  vc->skip(-10);
  EXPECT_EQ(vc->hudText(), "后退 10 秒");
}

TEST_F(PlayerTest, ControlsHideOnlyWhenPlayingOrLocked) {
  auto vc = open(title("T", 600));
  wait(3);
  run();
  EXPECT_FALSE(vc->controlsVisible());  // playing: hidden after 3 s
  vc->showControls(true);
  engine->pause();
  wait(3);
  EXPECT_TRUE(vc->controlsVisible());  // paused: stays
  vc->showControls(true);
  engine->playImmediately(1);
  vc->setScrubbing(true);
  wait(3);
  EXPECT_TRUE(vc->controlsVisible());  // scrubbing: stays
}

TEST_F(PlayerTest, PictureInPictureKeepsAPlayerOffScreenUntilTheNextPresent) {
  struct PipExtras final : PlayerExtras {
    using PlayerExtras::PlayerExtras;
    int* stops;
    void stopPip() override {
      ++*stops;
      vc_.setPipActive(false);
    }
  };
  int stops = 0;
  players.ports().extras = [&](PlayerVC& vc) {
    auto e = std::make_unique<PipExtras>(vc);
    e->stops = &stops;
    return e;
  };
  auto a = title("Show 第1集", 600), b = title("Show 第2集", 600), c = title("Other", 600);
  library.list = {b, a};
  auto vc = open(a);
  auto* first = engine;
  vc->setPipActive(true);
  host.dismiss(*vc);
  // Off screen in picture in picture: still current, still playing, and the
  // end of the title still moves on to the next episode.
  EXPECT_EQ(players.current(), vc);
  EXPECT_EQ(first->timeControlStatus(), TimeControl::playing);
  vc->finishAndNext("end");
  wait(3.1);
  run();
  EXPECT_EQ(vc->item().id, b.id);
  EXPECT_EQ(first->loadedURLs.back(), address(5555, b));

  // A new present stops picture in picture and replaces the hidden player.
  first->setTime(30);
  players.present(c);
  run();
  EXPECT_EQ(stops, 1);
  EXPECT_NE(players.current(), vc);
  EXPECT_TRUE(players.current()->isPresented());
  EXPECT_FALSE(first->currentItem());  // the old player was torn down
  EXPECT_EQ(ud().doubleValue("pos-" + b.id), 30);
  EXPECT_EQ(players.current()->item().id, c.id);
  players.ports().extras = nullptr;
}

TEST_F(PlayerTest, HandlersOfAGoneControllerDoNothing) {
  auto it = title("T", 600, std::string("g"));
  auto vc = open(it);
  auto skipMenu = vc->skipMenu();
  auto shortcuts = vc->shortcutsMenu();
  engine->setTime(50);
  vc->finishAndNext("end");  // leaves a HUD fade and a pending switch behind
  host.dismiss(*vc);
  std::weak_ptr<PlayerVC> gone = vc;
  vc.reset();
  ASSERT_TRUE(gone.expired());
  for (auto& a : skipMenu.actions) a.run();
  for (auto& a : shortcuts.actions) a.run();
  wait(5);
  EXPECT_TRUE(ud().object("skip-g").is_null());
  EXPECT_TRUE(ud().object("qv-rate").is_null());
}

TEST_F(PlayerTest, TeardownReleasesEverything) {
  auto vc = open(title("T", 600));
  EXPECT_EQ(engine->observerCount(), 2u);
  host.dismiss(*vc);
  EXPECT_FALSE(players.current());
  EXPECT_EQ(engine->observerCount(), 0u);
  EXPECT_FALSE(engine->currentItem());
  EXPECT_FALSE(vc->nowPlaying());
}

// ---------------------------------------------------------------- screen-facing behaviour

namespace {
struct RecordingScreen final : player::Screen {
  std::vector<std::string> playSymbols;
  std::vector<bool> attached;
  std::optional<std::string> error;
  void setPlaySymbol(const std::string& s) override { playSymbols.push_back(s); }
  void attachVideo(bool a) override { attached.push_back(a); }
  void setError(const std::optional<std::string>& e) override { error = e; }
};
// A host that shows the players on a recording screen.
struct ScreenHost {
  RecordingScreen screen;
  testsupport::FakeHost host;
  ScreenHost() { host.screen = &screen; }
  void dismiss(PlayerVC& vc) { host.dismiss(vc); }
};
}  // namespace

TEST_F(PlayerTest, ViewLoadingRestoresVolumeAndShowsTheFirstStatus) {
  struct Case {
    nlohmann::json stored;
    float volume;
  } cases[] = {{1.7, 1.0f}, {-0.2, 0.0f}, {"loud", 1.0f}, {nullptr, 1.0f}, {0.4, 0.4f}};
  ScreenHost sh;
  players.ports().host = &sh.host;
  for (const auto& c : cases) {
    ud().set("macPlayerVolumeV1", c.stored);
    server.answerAtOnce = false;  // stays before playback
    players.present(title("T"));
    auto vc = players.current();
    EXPECT_FLOAT_EQ(engine->volume(), c.volume) << c.stored.dump();
    ASSERT_FALSE(sh.screen.playSymbols.empty());
    EXPECT_EQ(sh.screen.playSymbols.front(), "play.fill");  // the initial status, paused
    sh.screen.playSymbols.clear();
    sh.dismiss(*vc);
  }
  players.ports().host = &host;
}

TEST_F(PlayerTest, BackgroundSavesAndLetsGoOfThePictureForegroundTakesItBack) {
  ScreenHost sh;
  players.ports().host = &sh.host;
  auto it = title("T", 600);
  players.present(it);
  run();
  auto vc = players.current();
  engine->setTime(77);
  sh.screen.attached.clear();
  plat::NotificationCenter::shared().post(plat::kDidEnterBackground);
  run();
  EXPECT_EQ(ud().doubleValue("pos-" + it.id), 77);
  EXPECT_EQ(sh.screen.attached, std::vector<bool>{false});
  plat::NotificationCenter::shared().post(plat::kWillEnterForeground);
  run();
  EXPECT_EQ(sh.screen.attached, (std::vector<bool>{false, true}));
  EXPECT_EQ(server.revalidates, 1);
  // With picture in picture the picture stays.
  vc->setPipActive(true);
  plat::NotificationCenter::shared().post(plat::kDidEnterBackground);
  run();
  EXPECT_EQ(sh.screen.attached.size(), 2u);
  vc->setPipActive(false);
  sh.dismiss(*vc);
  players.ports().host = &host;
}

TEST_F(PlayerTest, ShortcutsMenuRowsAndSpeedSteps) {
  auto vc = open(title("T", 600));
  auto m = vc->shortcutsMenu();
  EXPECT_EQ(m.title, "Keyboard shortcuts");
  ASSERT_EQ(m.actions.size(), 11u);
  EXPECT_EQ(m.actions[0].title, "Space / K\u3000Play / Pause");
  EXPECT_EQ(m.actions[7].title, "[ / ]\u3000Slower / faster");
  EXPECT_EQ(m.actions[10].title, "Esc\u3000Exit full screen / back");
  struct Case {
    float from, to;
  } cases[] = {{1.0f, 1.25f}, {0.5f, 0.75f}, {2.0f, 3.0f}, {3.0f, 3.0f}, {1.1f, 1.5f}, {0.1f, 0.75f}, {3.0009f, 3.0f}, {9, 1.25f}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(PlayerVC::nextSpeedUp(c.from), c.to) << c.from;
  m.actions[7].run();  // 1 -> 1.25, stored
  EXPECT_FLOAT_EQ(vc->rate(), 1.25f);
  EXPECT_EQ(ud().doubleValue("qv-rate"), 1.25);
  EXPECT_EQ(vc->hudText(), "1.25x speed");
  m.actions[3].run();  // volume up from 1 stays 1 and is stored
  EXPECT_EQ(ud().doubleValue("macPlayerVolumeV1"), 1.0);
  m.actions[4].run();
  EXPECT_TRUE(engine->muted());
  EXPECT_EQ(vc->hudText(), "Muted");
  m.actions[6].run();
  EXPECT_TRUE(host.fullScreen);
  m.actions[10].run();  // in full screen: leaves it, stays on screen
  EXPECT_FALSE(host.fullScreen);
  EXPECT_TRUE(vc->isPresented());
  m.actions[10].run();  // then goes back
  EXPECT_FALSE(vc->isPresented());
}

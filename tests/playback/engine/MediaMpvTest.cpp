// The libmpv engine, headless (no video or audio output), playing tiny HLS
// titles from the real loopback server.
#include <cmath>
#include <memory>

#include <gtest/gtest.h>
#include <mpv/client.h>

#include "FakeHttpServer.h"
#include "MediaFixtures.h"
#include "PlayerFixture.h"
#include "player/RecordingScreen.h"
#include "playback/engine/EngineLoader.h"
#include "playback/engine/LinkedEngines.h"
#include "playback/engine/MpvPlayer.h"
#include "playback/player/EnginePrimer.h"

using testsupport::HlsStore;

namespace {

class MpvTest : public ::testing::Test {
 protected:
  static HlsStore* store;
  static void SetUpTestSuite() { store = new HlsStore(); }
  static void TearDownTestSuite() {
    delete store;
    store = nullptr;
  }

  testsupport::TestEnv env;
  std::unique_ptr<LocalServer> server;
  int port = 0;

  void SetUp() override {
    ASSERT_TRUE(store && store->ok) << "ffmpeg could not make the fixtures";
    server = std::make_unique<LocalServer>(store->serverOptions());
    server->start();
    bool ready = false;
    server->ensureReady(store->ts + "/index.m3u8", [&](std::uint16_t p) {
      port = p;
      ready = true;
    });
    ASSERT_TRUE(env.exec().waitUntil([&] { return ready; }));
    ASSERT_GT(port, 0);
  }

  std::string url(const std::string& id) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/" + id + "/index.m3u8";
  }
  std::unique_ptr<MpvPlayer> engine(bool withToken = true) {
    MpvPlayer::Options o;
    o.headless = true;
    return engine(o, withToken);
  }
  std::unique_ptr<MpvPlayer> engine(MpvPlayer::Options o, bool withToken = true) {
    if (withToken) o.requestHeaders = {std::string(LocalServer::kTokenHeader) + ": " + server->accessToken()};
    return std::make_unique<MpvPlayer>(o);
  }
  // Seeks go to the stream itself (as on a long title whose start the cache
  // dropped), and one to the start is not answered by opening the title
  // again: a seek the stream cannot do fails.
  std::unique_ptr<MpvPlayer> streamSeekingEngine() {
    MpvPlayer::Options o;
    o.seekableCache = false;
    o.reopenForStart = false;
    return engine(o);
  }
  bool waitFor(const std::function<bool()>& pred, int seconds = 20) {
    return env.exec().waitUntil(pred, plat::Millis(seconds * 1000), true);
  }

  struct Reports {
    int ready = 0, failed = 0, ended = 0, failedToEnd = 0;
    std::optional<media::MediaError> error;
    std::vector<double> times;
    std::vector<double> seeksFailed;
  };
  void watch(media::MediaPlayer& p, Reports& r) {
    p.onItemStatus = [&r](const media::ItemPtr& it) {
      if (it->status() == media::MediaItem::Status::readyToPlay) ++r.ready;
      if (it->status() == media::MediaItem::Status::failed) {
        ++r.failed;
        r.error = it->error();
      }
    };
    p.onPlayedToEnd = [&r](const media::ItemPtr&) { ++r.ended; };
    p.onFailedToPlayToEnd = [&r](const media::ItemPtr&, std::optional<media::MediaError> e) {
      ++r.failedToEnd;
      r.error = e;
    };
    p.onSeekFailed = [&r](const media::ItemPtr&, double target) { r.seeksFailed.push_back(target); };
    p.addPeriodicTimeObserver(0.25, [&r](double t) { r.times.push_back(t); });
  }
  // Seeks exactly and waits for the completion; what it said.
  std::optional<bool> seekAndWait(MpvPlayer& p, double to) {
    std::optional<bool> done;
    p.seek(to, 0, 0, [&done](bool f) { done = f; });
    if (!waitFor([&] { return done.has_value(); })) return std::nullopt;
    return done;
  }
  // Plays `item` at four times the speed until it ends, fails to end or fails.
  bool playToOutcome(media::MediaPlayer& p, Reports& r, const media::ItemPtr& item) {
    p.replaceCurrentItem(item);
    p.playImmediately(4);
    return waitFor([&] { return r.ended + r.failedToEnd + r.failed > 0; });
  }
  // The controller on the real engine and server, with `titles` in its
  // library, shown by a host (on `screen` when given). Its engines read the
  // stream itself for every seek (nothing kept behind the player) and open a
  // title again for a seek to its start unless `reopenForStart` is false.
  struct RealController {
    RealController(LocalServer& server, const HlsStore& store, std::vector<player::Title> titles,
                   bool reopenForStart = true)
        : gate(server) {
      library.root = store.root();
      library.list = std::move(titles);
      player::PlayerPorts ports;
      ports.host = &host;
      ports.server = &gate;
      ports.library = &library;
      ports.engines = [this, reopenForStart](bool preview) -> std::unique_ptr<media::MediaPlayer> {
        MpvPlayer::Options o;
        o.preview = preview;
        o.seekableCache = false;
        o.reopenForStart = reopenForStart;
        o.requestHeaders = gate.requestHeaders();
        return std::make_unique<MpvPlayer>(o);
      };
      players = std::make_unique<player::PlayerFactory>(std::move(ports));
    }
    player::LoopbackServerPort gate;
    testsupport::FakeLibrary library;
    testsupport::FakeHost host;
    std::unique_ptr<player::PlayerFactory> players;
  };

  // Whether the engine's reader has read the whole title (it stands at its end).
  static bool readerAtEnd(MpvPlayer& p) {
    mpv_node node;
    if (mpv_get_property(p.handle(), "demuxer-cache-state", MPV_FORMAT_NODE, &node) < 0) return false;
    bool atEnd = false;
    if (node.format == MPV_FORMAT_NODE_MAP)
      for (int i = 0; i < node.u.list->num; ++i)
        if (std::string(node.u.list->keys[i]) == "eof" && node.u.list->values[i].format == MPV_FORMAT_FLAG)
          atEnd = node.u.list->values[i].u.flag != 0;
    mpv_free_node_contents(&node);
    return atEnd;
  }
  // Whether the engine's log of failed requests holds one answered `status`.
  static bool logged(const media::ItemPtr& item, int status) {
    for (const auto& e : item->errorLog())
      if (e.statusCode == status) return true;
    return false;
  }
};
HlsStore* MpvTest::store = nullptr;

TEST_F(MpvTest, PlaysEachKindOfTitleToItsEnd) {
  for (auto id : {store->ts, store->aes, store->fmp4}) {
    SCOPED_TRACE(id);
    auto p = engine();
    Reports r;
    watch(*p, r);
    auto item = p->makeItem(url(id), {});
    ASSERT_TRUE(playToOutcome(*p, r, item));
    EXPECT_EQ(r.ready, 1);
    EXPECT_EQ(r.ended, 1);
    EXPECT_EQ(r.failed + r.failedToEnd, 0);
    EXPECT_NEAR(item->duration(), 6.0, 0.3);
    EXPECT_NEAR(p->currentTime(), 6.0, 0.5);
    EXPECT_EQ(p->timeControlStatus(), media::TimeControl::paused);
    // Time advanced through the periodic observer.
    ASSERT_FALSE(r.times.empty());
    EXPECT_GT(*std::max_element(r.times.begin(), r.times.end()), 2.0);
  }
}

// The engine plugin, opened as the application opens it (from the build
// tree here), makes engines that play as the linked one does: its reports
// reach this program's main executor.
TEST_F(MpvTest, EnginesFromThePluginPlayTitlesToTheirEnd) {
  media::EngineLoader loader;
  EXPECT_FALSE(loader.loaded());
  media::EngineOptions o;
  o.requestHeaders = {std::string(LocalServer::kTokenHeader) + ": " + server->accessToken()};
  auto p = loader.make(o);
  ASSERT_TRUE(loader.loaded());
  ASSERT_TRUE(p->drawsVideo()) << "not the libmpv engine";
  Reports r;
  watch(*p, r);
  auto item = p->makeItem(url(store->ts), {});
  ASSERT_TRUE(playToOutcome(*p, r, item));
  EXPECT_EQ(r.ready, 1);
  EXPECT_EQ(r.ended, 1);
  EXPECT_EQ(r.failed + r.failedToEnd, 0);
  EXPECT_NEAR(item->duration(), 6.0, 0.3);
  ASSERT_FALSE(r.times.empty());
}

TEST_F(MpvTest, ExactSeekCompletesAtItsTarget) {
  auto p = engine();
  Reports r;
  watch(*p, r);
  p->replaceCurrentItem(p->makeItem(url(store->longTs), {}));
  // A seek before the title is loaded waits for it; a newer seek replaces it.
  std::vector<bool> done;
  p->seek(2.0, 0, 0, [&](bool f) { done.push_back(f); });
  p->seek(9.3, 0, 0, [&](bool f) { done.push_back(f); });
  ASSERT_TRUE(waitFor([&] { return done.size() == 2; }));
  EXPECT_EQ(done, (std::vector<bool>{false, true}));
  EXPECT_NEAR(p->currentTime(), 9.3, 0.15);
  EXPECT_EQ(p->timeControlStatus(), media::TimeControl::paused);
  p->playImmediately(1);
  EXPECT_NE(p->timeControlStatus(), media::TimeControl::paused);
}

TEST_F(MpvTest, TimeIsTheTargetOfASeekInFlight) {
  // Jumps made one after another (a held arrow key) add up even when each
  // starts before the previous one has landed.
  auto p = engine();
  Reports r;
  watch(*p, r);
  p->replaceCurrentItem(p->makeItem(url(store->longTs), {}));
  bool first = false;
  p->seek(1.0, 0, 0, [&](bool) { first = true; });
  ASSERT_TRUE(waitFor([&] { return first; }));
  std::vector<bool> done;
  for (int i = 0; i < 3; ++i) {
    double t = p->currentTime();
    p->seek(t + 3, 0, 0, [&](bool f) { done.push_back(f); });
    EXPECT_DOUBLE_EQ(p->currentTime(), t + 3);
  }
  ASSERT_TRUE(waitFor([&] { return done.size() == 3; }));
  EXPECT_TRUE(done.back());
  EXPECT_NEAR(p->currentTime(), 10.0, 0.15);
}

TEST_F(MpvTest, MissingTitleFailsToLoad) {
  auto p = engine();
  Reports r;
  watch(*p, r);
  p->replaceCurrentItem(p->makeItem(url(plat::makeUUID()), {}));
  p->playImmediately(1);
  ASSERT_TRUE(waitFor([&] { return r.failed > 0; }));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->domain, "mpv");
  EXPECT_EQ(r.ready + r.ended, 0);
  // The engine's error lines reach the debug log.
  auto log = plat::readFile(env.dataRoot() / "Trovane" / "debug.log");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("player: engine: ["), std::string::npos);
}

TEST_F(MpvTest, RequestsWithoutTheAccessTokenAreRefused) {
  auto p = engine(false);
  Reports r;
  watch(*p, r);
  p->replaceCurrentItem(p->makeItem(url(store->ts), {}));
  p->playImmediately(1);
  ASSERT_TRUE(waitFor([&] { return r.failed > 0; }));
  EXPECT_EQ(r.ready, 0);
}

// A local playlist that still names files elsewhere (written before the
// planner dropped such tags, or planted): the engine fetches none of them and
// the access token goes nowhere but the loopback server. Playback goes on
// with what the folder holds.
TEST_F(MpvTest, AddressesOutsideTheLocalServerAreNeverFetched) {
  testsupport::FakeHttpServer elsewhere;
  testsupport::FakeResponse seg;
  seg.body = plat::readFile(store->folder(store->ts) / "seg00001.ts").value_or("");
  elsewhere.on("/seg00001.ts", seg);
  const std::string id = plat::makeUUID();
  plat::makeDirs(store->folder(id));
  for (const auto& e : std::filesystem::directory_iterator(store->folder(store->ts)))
    std::filesystem::copy_file(e.path(), store->folder(id) / e.path().filename());
  std::string text = plat::readFile(store->folder(id) / "index.m3u8").value_or("");
  const auto at = text.find("seg00001.ts");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 11, elsewhere.url("/seg00001.ts"));
  text.insert(text.find('\n') + 1, "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"x\",DEFAULT=YES,AUTOSELECT=YES,URI=\"" +
                                       elsewhere.url("/audio.m3u8") + "\"\n");
  ASSERT_TRUE(plat::writeAtomic(store->folder(id) / "index.m3u8", text));

  auto p = engine();
  Reports r;
  watch(*p, r);
  auto item = p->makeItem(url(id), {});
  ASSERT_TRUE(playToOutcome(*p, r, item));
  EXPECT_EQ(r.ready, 1);
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_TRUE(logged(item, 403));
}

// Only titles of a loopback server are loaded; nothing is requested for others.
TEST_F(MpvTest, TitlesElsewhereAreRefused) {
  for (const std::string address : {"https://cdn.example.com/v/index.m3u8", "http://example.com:80/x/index.m3u8",
                                    "http://127.0.0.1/no-port/index.m3u8", "file:///etc/passwd"}) {
    SCOPED_TRACE(address);
    auto p = engine();
    Reports r;
    watch(*p, r);
    p->replaceCurrentItem(p->makeItem(address, {}));
    ASSERT_TRUE(waitFor([&] { return r.failed > 0; }));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->description, "Only titles stored on this computer are played");
  }
}

TEST_F(MpvTest, StreamThatBreaksOffIsAFailureNotAnEnd) {
  auto p = engine();
  Reports r;
  watch(*p, r);
  auto item = p->makeItem(url(store->cut), {});
  ASSERT_TRUE(playToOutcome(*p, r, item));
  EXPECT_EQ(r.ended, 0);
  EXPECT_EQ(r.failedToEnd, 1);
  // The engine's log of failed requests names the 404s.
  EXPECT_TRUE(logged(item, 404));
}

TEST_F(MpvTest, OneMissingSegmentInTheMiddleIsLoggedAndPlaybackGoesOn) {
  auto p = engine();
  Reports r;
  watch(*p, r);
  auto item = p->makeItem(url(store->gap), {});
  ASSERT_TRUE(playToOutcome(*p, r, item));
  EXPECT_EQ(r.ended, 1);
  EXPECT_TRUE(logged(item, 404));
}

TEST_F(MpvTest, PlaylistThatOverstatesTheLengthStillEndsAtItsEnd) {
  // The playlist says 12 s, the media lasts 6 s, and every request succeeds.
  auto p = engine();
  Reports r;
  watch(*p, r);
  auto item = p->makeItem(url(store->drift), {});
  ASSERT_TRUE(playToOutcome(*p, r, item));
  EXPECT_NEAR(item->duration(), 12.0, 0.3);
  EXPECT_LT(p->currentTime(), 8.0);
  EXPECT_EQ(r.ended, 1);
  EXPECT_EQ(r.failedToEnd, 0);
}

// The controller on the real engine and server: plays a title to its end at
// the stored speed, marks it watched and moves on to the next episode.
TEST_F(MpvTest, ControllerPlaysToTheEndAndMovesOn) {
  player::LoopbackServerPort gate(*server);
  testsupport::FakeLibrary library;
  testsupport::FakeHost host;
  library.root = store->root();
  player::Title a, b;
  a.id = store->ts;
  a.title = "Fixture E1";
  b.id = store->aes;
  b.title = "Fixture E2";
  a.done = b.done = true;
  library.list = {b, a};
  player::PlayerPorts ports;
  ports.host = &host;
  ports.server = &gate;
  ports.library = &library;
  media::LinkedEngines linked;
  ports.engines = player::headlessEngines(gate, linked);  // headless libmpv with the server's headers
  player::PlayerFactory players(std::move(ports));
  env.defaults().set("qv-rate", 4);

  players.present(a);
  auto vc = players.current();
  ASSERT_TRUE(vc);
  ASSERT_TRUE(waitFor([&] { return vc->item().id == b.id; }, 30));
  EXPECT_TRUE(env.defaults().boolValue("watched-" + a.id));
  EXPECT_TRUE(env.defaults().object("pos-" + a.id).is_null());
  ASSERT_TRUE(waitFor(
      [&] { return vc->playingItem() && vc->playingItem()->id == b.id && vc->player().currentTime() > 1; }, 30));
  EXPECT_FALSE(vc->errorText());
  host.dismiss(*vc);
  // Leaving saves the second title (six seconds long: within the last 30 s, so watched).
  EXPECT_TRUE(env.defaults().boolValue("watched-" + b.id));
  EXPECT_TRUE(env.defaults().object("played-" + b.id).is_number());
}

// The engine primed on a stored title: the real engine plays it a moment from
// the real server and goes, storing nothing; on a title whose files are gone
// it goes too, not primed.
TEST_F(MpvTest, ThePrimerPlaysAStoredTitleAMomentAndGoes) {
  player::LoopbackServerPort gate(*server);
  testsupport::FakeLibrary library;
  library.root = store->root();
  player::Title a, gone;
  a.id = store->ts;
  gone.id = plat::makeUUID();
  a.done = gone.done = true;
  player::PlayerPorts ports;
  ports.server = &gate;
  ports.library = &library;
  media::LinkedEngines linked;
  for (const auto& [title, primes] : {std::pair{a, true}, std::pair{gone, false}}) {
    SCOPED_TRACE(primes ? "stored" : "gone");
    library.list = {title};
    player::EnginePrimer primer(linked, ports);
    ASSERT_TRUE(primer.start());
    ASSERT_TRUE(waitFor([&] { return !primer.running(); }, 60));
    EXPECT_EQ(primer.primed(), primes);
    EXPECT_TRUE(env.defaults().object("pos-" + title.id).is_null());
    EXPECT_TRUE(env.defaults().object("played-" + title.id).is_null());
  }
}

}  // namespace

namespace {

// A title whose first packet comes after its stream's start: the stream
// refuses a seek to any point before that packet. A seek to the start still
// lands on the first frame and plays, whether the cache holds the start or
// (as on a long title whose start the cache dropped) not, each time.
TEST_F(MpvTest, SeekToTheStartOfAStreamThatBeginsLateLandsThereAndPlays) {
  for (bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "start cached" : "start not cached");
    MpvPlayer::Options o;
    o.seekableCache = cached;
    auto p = engine(o);
    Reports r;
    watch(*p, r);
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(round);
      auto item = p->makeItem(url(store->late), {});
      p->replaceCurrentItem(item);
      p->pause();
      // Elsewhere at once (as the resume of a title does), then to the start.
      ASSERT_EQ(seekAndWait(*p, 21), true);
      EXPECT_NEAR(p->currentTime(), 21, 1.0);
      ASSERT_EQ(seekAndWait(*p, 0), true);
      EXPECT_LT(p->currentTime(), 0.3) << "not at the first frame";
      p->playImmediately(4);
      ASSERT_TRUE(waitFor([&] { return p->currentTime() > 2 || r.ended + r.failedToEnd > 0; }));
      EXPECT_LT(p->currentTime(), 20) << "it jumped instead of playing on";
      EXPECT_EQ(r.ended + r.failedToEnd + r.failed, 0);
      EXPECT_TRUE(r.seeksFailed.empty());
      EXPECT_EQ(p->timeControlStatus(), media::TimeControl::playing);
    }
  }
}

// With opening the title again turned off, a seek to the start of that title
// (its start not cached) is one the stream cannot do: the engine says so,
// goes back to where it was and plays on; what it reached is no end. The
// reader's failure reaches the debug log.
TEST_F(MpvTest, ASeekTheStreamCannotDoGoesBackAndIsNoEnd) {
  auto p = streamSeekingEngine();
  Reports r;
  watch(*p, r);
  p->replaceCurrentItem(p->makeItem(url(store->late), {}));
  ASSERT_EQ(seekAndWait(*p, 21), true);
  p->playImmediately(1);
  ASSERT_TRUE(waitFor([&] { return p->currentTime() > 21.5; }));
  ASSERT_EQ(seekAndWait(*p, 0), false);
  ASSERT_TRUE(waitFor([&] { return !r.seeksFailed.empty(); }));
  EXPECT_EQ(r.seeksFailed, std::vector<double>{0});
  // Back where it was, playing on.
  ASSERT_TRUE(waitFor([&] {
    double t = p->currentTime();
    return std::isfinite(t) && t > 22.5 && p->timeControlStatus() == media::TimeControl::playing;
  }));
  EXPECT_LT(p->currentTime(), 40);
  EXPECT_EQ(r.ended + r.failedToEnd + r.failed, 0)
      << "ended " << r.ended << ", failed to end " << r.failedToEnd << ", failed " << r.failed;
  auto log = plat::readFile(env.dataRoot() / "Trovane" / "debug.log");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("player: engine: [lavf] Seek failed"), std::string::npos) << *log;
  // Nothing below the error level besides it: not the reader's routine lines.
  EXPECT_EQ(log->find("Opening '"), std::string::npos) << *log;
}

// The controller on the real engine, which holds paused at the end it
// reached: from that finished state a seek back plays on.
TEST_F(MpvTest, ControllerSeekingBackFromTheFinishedStatePlaysOn) {
  player::LoopbackServerPort gate(*server);
  testsupport::FakeLibrary library;
  testsupport::FakeHost host;
  library.root = store->root();
  player::Title a;
  a.id = store->ts;
  a.title = "Alone";
  a.done = true;
  library.list = {a};
  player::PlayerPorts ports;
  ports.host = &host;
  ports.server = &gate;
  ports.library = &library;
  media::LinkedEngines linked;
  ports.engines = player::headlessEngines(gate, linked);
  player::PlayerFactory players(std::move(ports));
  env.defaults().set("qv-rate", 4);

  players.present(a);
  auto vc = players.current();
  ASSERT_TRUE(vc);
  ASSERT_TRUE(waitFor([&] { return vc->hudText() == "Finished"; }, 30));
  ASSERT_EQ(vc->player().timeControlStatus(), media::TimeControl::paused);
  vc->perform(player::KeyAction::back);  // 10 s back: the start of this 6 s title
  ASSERT_TRUE(waitFor([&] { return vc->player().currentTime() > 1.0; }, 30)) << "it stayed where it was";
  EXPECT_LT(vc->player().currentTime(), 5.5);
  EXPECT_NE(vc->player().timeControlStatus(), media::TimeControl::paused);
  host.dismiss(*vc);
}

// Every real end is reported, once, and nothing else is an end, on the title
// whose first packet comes late (seeks go to the stream, as on a long title
// whose start the cache dropped): a seek to its last second; two quick seeks
// near its end, the second before the first has landed; and on its short
// twin, read to its end ahead of the player, a seek the stream cannot do
// whose way back fails as well (the reader went on from where it stood: the
// end): the engine then holds where the player stood before the seek, paused,
// and Play plays from there, with no end at once; played on once it held, or
// asked to play as soon as the failure was told, while the engine was still
// on its way back. From there a seek to the last second ends it, once.
TEST_F(MpvTest, EveryRealEndIsReportedOnceAfterSeeksNearTheEndOrAFailedOne) {
  enum class Way { lastSecond, twoQuickSeeks, failedWayBackThenPlay, failedWayBackPlayAtOnce };
  for (Way way : {Way::lastSecond, Way::twoQuickSeeks, Way::failedWayBackThenPlay, Way::failedWayBackPlayAtOnce}) {
    SCOPED_TRACE(static_cast<int>(way));
    auto p = streamSeekingEngine();
    Reports r;
    watch(*p, r);
    const bool playAtOnce = way == Way::failedWayBackPlayAtOnce;
    p->onSeekFailed = [&r, &p, playAtOnce](const media::ItemPtr&, double target) {
      r.seeksFailed.push_back(target);
      if (playAtOnce) p->playImmediately(4);
    };
    const bool failing = way == Way::failedWayBackThenPlay || playAtOnce;
    auto item = p->makeItem(url(failing ? store->shortLate : store->late), {});
    p->replaceCurrentItem(item);
    p->pause();
    ASSERT_TRUE(waitFor([&] { return r.ready == 1 && std::isfinite(item->duration()); }));
    const double d = item->duration();
    ASSERT_NEAR(d, failing ? 12 : 48, 0.5);
    std::vector<bool> done;
    auto note = [&done](bool f) { done.push_back(f); };
    switch (way) {
      case Way::lastSecond:
        p->playImmediately(1);
        p->seek(d - 1, 0, 0, note);
        ASSERT_TRUE(waitFor([&] { return done.size() == 1; }));
        EXPECT_EQ(done, std::vector<bool>{true});
        break;
      case Way::twoQuickSeeks:
        p->playImmediately(1);
        p->seek(d - 4, 0, 0, note);
        p->seek(d - 1, 0, 0, note);
        ASSERT_TRUE(waitFor([&] { return done.size() == 2; }));
        EXPECT_EQ(done, (std::vector<bool>{false, true}));
        break;
      case Way::failedWayBackThenPlay:
      case Way::failedWayBackPlayAtOnce: {
        // At the start, where the stream has no packet: the seek there fails
        // and so does the way back to where it was, with the reader at the end.
        ASSERT_TRUE(waitFor([&] { return readerAtEnd(*p); }));
        if (!playAtOnce) p->playImmediately(1);
        p->seek(0.05, 0, 0, note);
        ASSERT_TRUE(waitFor([&] { return done.size() == 1; }));
        EXPECT_EQ(done, std::vector<bool>{false});
        ASSERT_TRUE(waitFor([&] { return !r.seeksFailed.empty(); }));
        if (!playAtOnce) {
          // Held where it stood before the seek (its start): paused.
          ASSERT_TRUE(waitFor([&] { return p->timeControlStatus() == media::TimeControl::paused; }));
          EXPECT_LT(p->currentTime(), 1.0);
          p->playImmediately(4);
        }
        // Plays from there: the end the failed seeks left the reader at is
        // neither played nor reported.
        ASSERT_TRUE(waitFor([&] { return p->currentTime() > 1.0 || r.ended + r.failedToEnd > 0; }));
        EXPECT_EQ(r.ended + r.failedToEnd, 0) << "an end reported at once, at " << p->currentTime();
        EXPECT_LT(p->currentTime(), 6) << "it jumped instead of playing from where it stood";
        EXPECT_NE(p->timeControlStatus(), media::TimeControl::paused);
        EXPECT_EQ(r.seeksFailed, std::vector<double>{0.05});
        p->seek(d - 1, 0, 0, note);
        ASSERT_TRUE(waitFor([&] { return done.size() == 2; }));
        EXPECT_EQ(done.back(), true);
        break;
      }
    }
    ASSERT_TRUE(waitFor([&] { return r.ended + r.failedToEnd + r.failed > 0; }, 60))
        << "no end reported; at " << p->currentTime();
    // Whatever the engine still had to say has been said.
    for (int i = 0; i < 5; ++i) env.exec().runPending();
    EXPECT_EQ(r.ended, 1);
    EXPECT_EQ(r.failedToEnd + r.failed, 0);
    EXPECT_NEAR(p->currentTime(), d, 1.0);
    if (way == Way::lastSecond || way == Way::twoQuickSeeks) {
      EXPECT_TRUE(r.seeksFailed.empty());
    }
  }
}

}  // namespace

namespace {

// The controller on the real engine: a title resumed at once (its start not
// cached), then sent back to the start, as Shift+Left does. It plays on from
// the start; and where the engine cannot get there (opening the title again
// turned off), it stays where it was, says so, and records no end: no
// watched mark, the position kept, no next episode.
TEST_F(MpvTest, ControllerSentBackToTheStartAfterAResumePlaysOnOrStays) {
  for (bool canReachStart : {true, false}) {
    SCOPED_TRACE(canReachStart ? "reaches the start" : "cannot reach it");
    player::Title a, b;
    a.id = store->late;
    a.title = "Fixture 1";
    a.duration = 48;
    b.id = store->ts;
    b.title = "Fixture 2";
    a.done = b.done = true;
    RealController c(*server, *store, {b, a}, canReachStart);
    env.defaults().set("pos-" + a.id, 15);

    c.players->present(a);
    auto vc = c.players->current();
    ASSERT_TRUE(vc);
    ASSERT_TRUE(waitFor([&] { return vc->player().currentTime() > 12.3; }, 30));  // resumed at 12, playing
    vc->perform(player::KeyAction::back60);
    if (canReachStart) {
      ASSERT_TRUE(waitFor([&] { return vc->player().currentTime() > 1.0; }, 30));
      EXPECT_LT(vc->player().currentTime(), 10);
      EXPECT_EQ(vc->hudText(), "Back 60s");
    } else {
      ASSERT_TRUE(waitFor([&] { return vc->hudText() == "Couldn't go to 0:00"; }, 30));
      ASSERT_TRUE(waitFor([&] { return vc->player().currentTime() > 13; }, 30));
      EXPECT_LT(vc->player().currentTime(), 40);
    }
    EXPECT_EQ(vc->player().timeControlStatus(), media::TimeControl::playing);
    EXPECT_FALSE(env.defaults().boolValue("watched-" + a.id));
    EXPECT_TRUE(env.defaults().object("pos-" + a.id).is_number());
    EXPECT_FALSE(vc->nextPending());
    EXPECT_EQ(vc->item().id, a.id);
    EXPECT_FALSE(vc->errorText());
    c.host.dismiss(*vc);
    EXPECT_FALSE(env.defaults().boolValue("watched-" + a.id));
    EXPECT_TRUE(env.defaults().object("pos-" + a.id).is_number());
  }
}

}  // namespace

namespace {

// The controller on the real engine, on the title whose first packet comes
// late (its seeks go to the stream): after its end, a seek into its last
// seconds (a click on the seek bar, within the next episode's countdown)
// plays to the end again, and that end is acted on as well: the next episode
// follows once, or "Finished" shows again when there is none.
TEST_F(MpvTest, ControllerActsOnTheEndAgainAfterASeekIntoTheLastSeconds) {
  for (bool withNext : {true, false}) {
    SCOPED_TRACE(withNext ? "with a next episode" : "the last episode");
    player::Title a, b;
    a.id = store->late;
    a.title = "Show 1";
    a.duration = 48;
    b.id = store->ts;
    b.title = "Show 2";
    a.done = b.done = true;
    RealController c(*server, *store, withNext ? std::vector<player::Title>{b, a} : std::vector<player::Title>{a});
    testsupport::RecordingScreen screen;
    c.host.screen = &screen;
    env.defaults().set("qv-rate", 2);
    const std::string done = withNext ? "Next episode in 3s\nShow 2" : "Finished";

    c.players->present(a);
    auto vc = c.players->current();
    ASSERT_TRUE(vc);
    ASSERT_TRUE(waitFor([&] { return vc->player().currentTime() > 0.5; }, 30));
    vc->seek(44);
    ASSERT_TRUE(waitFor([&] { return !testsupport::endings(screen.huds).empty(); }, 30));
    EXPECT_EQ(testsupport::endings(screen.huds), std::vector<std::string>{done});
    EXPECT_TRUE(env.defaults().boolValue("watched-" + a.id));
    env.defaults().remove("watched-" + a.id);

    vc->seek(0.95 * 48);
    EXPECT_FALSE(vc->nextPending());
    ASSERT_TRUE(waitFor([&] { return testsupport::endings(screen.huds).size() == 2; }, 30))
        << "the second end was not acted on; at " << vc->player().currentTime();
    EXPECT_EQ(testsupport::endings(screen.huds), (std::vector<std::string>{done, done}));
    EXPECT_TRUE(env.defaults().boolValue("watched-" + a.id));
    if (withNext) {
      ASSERT_TRUE(waitFor([&] { return vc->item().id == b.id; }, 30));
      EXPECT_EQ(testsupport::endings(screen.huds).size(), 2u);
    } else {
      EXPECT_EQ(vc->finishState(), PlayerVC::Finish::end);
    }
    EXPECT_TRUE(screen.alerts.empty());
    EXPECT_FALSE(vc->errorText());
    c.host.dismiss(*vc);
  }
}

}  // namespace

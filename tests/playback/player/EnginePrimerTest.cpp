// The engine primed on a stored title, on the fake engine and the manual
// executor: which title, the engine it asks for, when it ends, and that a
// stop leaves nothing running and nothing stored.
#include <gtest/gtest.h>

#include "PlayerFixture.h"
#include "playback/engine/EngineSource.h"
#include "playback/player/EnginePrimer.h"
#include "store/LibraryStore.h"

namespace {

using testsupport::FakeMediaPlayer;

// Fake engines; the newest one stays reachable while the primer holds it.
struct FakeEngines final : media::EngineSource {
  std::vector<media::EngineOptions> made;
  FakeMediaPlayer* last = nullptr;
  std::unique_ptr<media::MediaPlayer> make(const media::EngineOptions& options) override {
    made.push_back(options);
    auto p = std::make_unique<FakeMediaPlayer>();
    last = p.get();
    return p;
  }
};

player::Title stored(bool done, std::string id = plat::makeUUID()) {
  player::Title t;
  t.id = std::move(id);
  t.title = "Stored";
  t.done = done;
  t.duration = 600;
  return t;
}

class EnginePrimerTest : public ::testing::Test {
 protected:
  testsupport::TestEnv env;
  testsupport::FakeServer server;
  testsupport::FakeLibrary library;
  FakeEngines engines;
  player::PlayerPorts ports;
  player::EnginePrimer primer{engines, ports};
  int done = 0;

  void SetUp() override {
    ports.server = &server;
    ports.library = &library;
    primer.onDone = [this] { ++done; };
  }
  void run() { env.exec().runPending(); }
  FakeMediaPlayer& engine() { return *engines.last; }
  void playTo(double t) {
    engine().setTime(t);
    engine().fireObservers();
    run();
  }
};

// The first finished title with a store id: a headless, silent engine plays
// it from the server's address, and lets go once it played a moment; it
// stores nothing and never starts again.
TEST_F(EnginePrimerTest, PlaysTheFirstFinishedTitleAMomentAndLetsGo) {
  const auto pick = stored(true);
  library.list = {stored(false), stored(true, "../escape"), pick, stored(true)};
  ASSERT_TRUE(primer.start());
  EXPECT_TRUE(primer.running());
  run();
  ASSERT_EQ(engines.made.size(), 1u);
  EXPECT_TRUE(engines.made[0].headless);
  EXPECT_TRUE(engines.made[0].noAudio);
  EXPECT_EQ(engines.made[0].requestHeaders, server.requestHeaders());
  ASSERT_EQ(engine().loadedURLs, std::vector<std::string>{player::playlistAddress(server.portNow, pick.id)});
  EXPECT_EQ(engine().playCalls, 1);
  EXPECT_TRUE(engine().muted());

  playTo(player::EnginePrimer::kPlayedSeconds / 2);
  EXPECT_TRUE(primer.running());
  playTo(player::EnginePrimer::kPlayedSeconds);
  EXPECT_FALSE(primer.running());
  EXPECT_TRUE(primer.primed());
  EXPECT_EQ(done, 1);
  EXPECT_TRUE(env.defaults().object(store::positionKey(pick.id)).is_null());
  EXPECT_TRUE(env.defaults().object(store::watchedKey(pick.id)).is_null());

  EXPECT_FALSE(primer.start());
  EXPECT_EQ(engines.made.size(), 1u);
  env.exec().advance(plat::Millis(player::EnginePrimer::kLimitMs * 2));
  EXPECT_EQ(done, 1);
}

// Nothing to play from: no engine is made.
TEST_F(EnginePrimerTest, StartsOnlyWithAServerAndAFinishedStoredTitle) {
  struct Case {
    const char* what;
    bool server, library;
    std::vector<player::Title> titles;
  };
  const std::vector<Case> cases = {
      {"no server", false, true, {stored(true)}},
      {"no library", true, false, {stored(true)}},
      {"an empty library", true, true, {}},
      {"only unfinished titles", true, true, {stored(false), stored(false)}},
      {"no store id", true, true, {stored(true, ""), stored(true, "a/b")}},
  };
  for (const auto& c : cases) {
    player::PlayerPorts p;
    p.server = c.server ? &server : nullptr;
    p.library = c.library ? &library : nullptr;
    library.list = c.titles;
    player::EnginePrimer other(engines, p);
    EXPECT_FALSE(other.start()) << c.what;
    EXPECT_FALSE(other.running()) << c.what;
  }
  EXPECT_TRUE(engines.made.empty());
}

// It ends by itself when the title fails, when the server has no port for
// it, and when it never gets going; none of these counts as primed.
TEST_F(EnginePrimerTest, EndsOnAFailureOrAtItsLimit) {
  library.list = {stored(true)};
  ASSERT_TRUE(primer.start());
  run();
  engine().failItem(media::MediaError{"test", 1, "broken", nullptr});
  run();
  EXPECT_FALSE(primer.running());
  EXPECT_FALSE(primer.primed());
  EXPECT_EQ(done, 1);

  player::EnginePrimer noPort(engines, ports);
  server.portNow = 0;
  ASSERT_TRUE(noPort.start());
  run();
  EXPECT_FALSE(noPort.running());
  EXPECT_EQ(engines.made.size(), 2u);
  EXPECT_FALSE(noPort.primed());

  player::EnginePrimer stuck(engines, ports);
  server.portNow = 5555;
  ASSERT_TRUE(stuck.start());
  run();
  env.exec().advance(plat::Millis(player::EnginePrimer::kLimitMs - 1));
  EXPECT_TRUE(stuck.running());
  env.exec().advance(plat::Millis(1));
  run();
  EXPECT_FALSE(stuck.running());
  EXPECT_FALSE(stuck.primed());
}

// A play that begins stops it: the engine goes at once, without a report,
// and a server answer that comes later loads nothing.
TEST_F(EnginePrimerTest, AStopEndsItAtOnceWithoutAReport) {
  library.list = {stored(true)};
  server.answerAtOnce = false;
  ASSERT_TRUE(primer.start());
  ASSERT_EQ(server.waiting.size(), 1u);
  primer.stop();
  EXPECT_FALSE(primer.running());
  server.answer(0, server.portNow);
  run();
  env.exec().advance(plat::Millis(player::EnginePrimer::kLimitMs * 2));
  EXPECT_EQ(done, 0);
  EXPECT_FALSE(primer.start());
}

}  // namespace

// The desktop's media controls and now-playing information, seen from the
// controller: the handlers it hands over when its view loads, what each
// command does (later, on the main executor), the values it publishes, and
// what its teardown takes back.
#include <cmath>

#include "PlayerFixture.h"

using media::TimeControl;
using testsupport::PlayerTest;

TEST_F(PlayerTest, ViewLoadingHandsOverEveryCommandHandler) {
  auto vc = open(title("T", 600));
  ASSERT_TRUE(vc);
  EXPECT_EQ(nowPlaying.adds, 1);
  ASSERT_TRUE(nowPlaying.commands);
  const auto& c = *nowPlaying.commands;
  EXPECT_TRUE(c.play && c.pause && c.togglePlayPause && c.skip && c.changePlaybackPosition);
  EXPECT_EQ(player::NowPlayingPort::kSkipInterval, 10);

  // A controller whose view never loaded offers nothing.
  nowPlaying.commands.reset();
  auto hidden = players.create(title("U"));
  EXPECT_FALSE(nowPlaying.commands);
}

TEST_F(PlayerTest, EachCommandActsOnTheMainExecutorAfterAnsweringAtOnce) {
  struct Case {
    const char* name;
    TimeControl before;
    std::function<void(const player::RemoteCommands&)> send;
    TimeControl after;
    int plays;                     // play calls the command makes
    std::optional<double> seekTo;  // the seek it makes, if any
    std::string hud;               // "" when no message
  };
  const Case cases[] = {
      {"play", TimeControl::paused, [](auto& c) { c.play(); }, TimeControl::playing, 1, {}, ""},
      {"pause", TimeControl::playing, [](auto& c) { c.pause(); }, TimeControl::paused, 0, {}, ""},
      {"toggle while playing", TimeControl::playing, [](auto& c) { c.togglePlayPause(); }, TimeControl::paused,
       0, {}, ""},
      {"toggle while paused", TimeControl::paused, [](auto& c) { c.togglePlayPause(); }, TimeControl::playing,
       1, {}, ""},
      {"skip forward", TimeControl::playing, [](auto& c) { c.skip(10); }, TimeControl::playing, 0, 110.0,
       "Forward 10s"},
      {"skip backward", TimeControl::playing, [](auto& c) { c.skip(-10); }, TimeControl::playing, 0, 90.0,
       "Back 10s"},
      {"skip past the end stops a second short", TimeControl::playing, [](auto& c) { c.skip(1000); },
       TimeControl::playing, 0, 599.0, "Forward 1000s"},
      {"skip before the start", TimeControl::playing, [](auto& c) { c.skip(-500); }, TimeControl::playing, 0,
       0.0, "Back 500s"},
      {"position", TimeControl::playing, [](auto& c) { c.changePlaybackPosition(250.0); },
       TimeControl::playing, 0, 250.0, ""},
      {"position without a time", TimeControl::playing, [](auto& c) { c.changePlaybackPosition(std::nullopt); },
       TimeControl::playing, 0, 0.0, ""},
      {"position past the end", TimeControl::paused, [](auto& c) { c.changePlaybackPosition(9000.0); },
       TimeControl::paused, 0, 599.0, ""},
  };
  ud().set("qv-rate", 1.25);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vc = open(title("T", 600));
    ASSERT_TRUE(vc && nowPlaying.commands);
    engine->setTime(100);
    engine->setTimeControl(c.before);
    wait(5);  // lets the load's timers run out
    const int plays = engine->playCalls;
    const size_t seeks = engine->seeks.size();
    const std::string hud = vc->hudText();

    c.send(*nowPlaying.commands);
    // Answered at once; nothing has happened yet.
    EXPECT_EQ(engine->timeControlStatus(), c.before);
    EXPECT_EQ(engine->seeks.size(), seeks);
    EXPECT_EQ(engine->playCalls, plays);

    run();
    EXPECT_EQ(engine->timeControlStatus(), c.after);
    EXPECT_EQ(engine->playCalls - plays, c.plays);
    if (c.plays) {
      EXPECT_FLOAT_EQ(engine->lastPlayRate, 1.25f);
      EXPECT_TRUE(vc->hidePending());
    }
    if (c.seekTo) {
      ASSERT_EQ(engine->seeks.size(), seeks + 1);
      EXPECT_DOUBLE_EQ(engine->seeks.back().to, *c.seekTo);
      EXPECT_EQ(engine->seeks.back().tolBefore, 0);  // exact
      EXPECT_EQ(engine->seeks.back().tolAfter, 0);
      // The seek's completion publishes where the player now is.
      ASSERT_TRUE(nowPlaying.info);
      EXPECT_DOUBLE_EQ(nowPlaying.info->elapsed, *c.seekTo);
    } else {
      EXPECT_EQ(engine->seeks.size(), seeks);
    }
    EXPECT_EQ(vc->hudText(), c.hud.empty() ? hud : c.hud);
    host.dismiss(*vc);
    run();
  }
}

TEST_F(PlayerTest, NowPlayingPublishesTitleDurationElapsedAndRate) {
  struct Case {
    const char* name;
    double engineDuration;  // the media's own duration
    double itemDuration;    // the library's
    double time;
    TimeControl tc;
    double duration, elapsed, rate;
  };
  const Case cases[] = {
      {"playing", 600, 590, 42.5, TimeControl::playing, 600, 42.5, 1.5},
      {"waiting to play counts as playing", 600, 590, 10, TimeControl::waitingToPlay, 600, 10, 1.5},
      {"paused publishes rate 0", 600, 590, 42.5, TimeControl::paused, 600, 42.5, 0},
      {"unknown media duration falls back to the library's", NAN, 590, 1, TimeControl::playing, 590, 1, 1.5},
      {"zero media duration falls back too", 0, 590, 1, TimeControl::playing, 590, 1, 1.5},
      {"infinite media duration falls back too", INFINITY, 0, 1, TimeControl::paused, 0, 1, 0},
      {"unknown time publishes 0", 600, 590, NAN, TimeControl::playing, 600, 0, 1.5},
  };
  ud().set("qv-rate", 1.5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = title("Show 第3集", c.itemDuration);
    auto vc = open(it);
    ASSERT_TRUE(vc);
    engine->setDuration(c.engineDuration);
    engine->setTime(c.time);
    engine->setTimeControl(c.tc);  // the status change publishes
    ASSERT_TRUE(nowPlaying.info);
    const auto& np = *nowPlaying.info;
    EXPECT_EQ(np.id, it.id);
    EXPECT_EQ(np.title, "Show 第3集");
    EXPECT_DOUBLE_EQ(np.duration, c.duration);
    EXPECT_DOUBLE_EQ(np.elapsed, c.elapsed);
    EXPECT_DOUBLE_EQ(np.rate, c.rate);
    host.dismiss(*vc);
    run();
  }
}

TEST_F(PlayerTest, NowPlayingIsPublishedOnlyWhileTheMainPlayerHasAnItem) {
  server.answerAtOnce = false;  // the load waits for the server
  auto vc = open(title("T"));
  ASSERT_TRUE(vc);
  nowPlaying.published.clear();
  vc->updateNowPlaying();
  engine->setTimeControl(TimeControl::playing);
  EXPECT_TRUE(nowPlaying.published.empty());

  server.answer(0, 5555);
  run();
  ASSERT_FALSE(nowPlaying.published.empty());
  EXPECT_EQ(nowPlaying.published.back().title, "T");
}

TEST_F(PlayerTest, TeardownTakesBackTheHandlersAndClearsNowPlaying) {
  auto vc = open(title("T", 600));
  ASSERT_TRUE(nowPlaying.commands && nowPlaying.info);
  const auto commands = *nowPlaying.commands;  // as a port might still hold them
  engine->setTime(100);
  commands.skip(10);  // queued before the teardown

  host.dismiss(*vc);
  EXPECT_EQ(nowPlaying.removes, 1);
  EXPECT_EQ(nowPlaying.clears, 1);
  EXPECT_FALSE(nowPlaying.commands);
  EXPECT_FALSE(nowPlaying.info);

  // Neither the queued command nor later ones act on the torn-down player.
  const size_t published = nowPlaying.published.size();
  const size_t seeks = engine->seeks.size();
  const int plays = engine->playCalls;
  commands.play();
  commands.togglePlayPause();
  commands.changePlaybackPosition(30.0);
  run();
  EXPECT_EQ(engine->seeks.size(), seeks);
  EXPECT_EQ(engine->playCalls, plays);
  EXPECT_EQ(nowPlaying.published.size(), published);
  EXPECT_FALSE(nowPlaying.info);
}

TEST_F(PlayerTest, CommandsDoNothingOnceTheControllerIsGone) {
  // A controller that loads its view and goes without a teardown: the
  // handlers it handed over hold it weakly.
  auto vc = players.create(title("T", 600));
  vc->viewDidLoad();
  run();
  ASSERT_TRUE(nowPlaying.commands);
  const auto commands = *nowPlaying.commands;
  commands.play();  // queued while the controller still lives
  std::weak_ptr<PlayerVC> gone = vc;
  vc.reset();
  ASSERT_TRUE(gone.expired());
  engine = nullptr;  // went with the controller
  const size_t published = nowPlaying.published.size();
  commands.pause();
  commands.togglePlayPause();
  commands.skip(-10);
  commands.changePlaybackPosition(5.0);
  run();  // nothing runs against the freed controller
  EXPECT_EQ(nowPlaying.published.size(), published);
}

TEST_F(PlayerTest, ANewPlayerTakesOverTheCommands) {
  auto first = open(title("A", 600));
  host.dismiss(*first);
  auto second = open(title("B", 600));
  ASSERT_TRUE(second && nowPlaying.commands);
  EXPECT_EQ(nowPlaying.adds, 2);
  ASSERT_TRUE(nowPlaying.info);
  EXPECT_EQ(nowPlaying.info->title, "B");
  engine->setTime(100);
  nowPlaying.commands->skip(10);
  run();
  ASSERT_FALSE(engine->seeks.empty());
  EXPECT_DOUBLE_EQ(engine->seeks.back().to, 110);
}

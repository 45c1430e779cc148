// Speed, picture brightness and volume, and the keyboard: the controller on
// the fake engine, what it tells the screen and what it remembers.
#include <cmath>

#include "PlayerFixture.h"
#include "RecordingScreen.h"

namespace {

using testsupport::findAction;

// Puts a recording screen behind the fake host, so a test can compare what the controller shows
// with the engine's state and the stored defaults.
class AdjustTest : public testsupport::PlayerTest {
 protected:
  testsupport::RecordingScreen screen;
  void SetUp() override {
    // The base fixture is set up first; the screen is then in place before a test opens a player.
    PlayerTest::SetUp();
    host.screen = &screen;
  }
};

// The factor is rounded to steps of 0.05 and held between 0.3 and 2. So 1.04 is 20.8 steps,
// becomes 21 and gives 1.05, while 1.02 falls back to 1. Below 1 the difference is drawn as dim
// (0.85 gives 0.15), above 1 as glow (1.5 gives 0.5), never both.
TEST_F(AdjustTest, BrightnessIsRoundedClampedRememberedAndDrawnAsDimOrGlow) {
  auto vc = open(title("T"));
  struct Case {
    double wanted;
    double factor;
    bool stored;  // false: the key is removed
    double dim, glow;
    const char* symbol;
    const char* title;
    const char* checkedItem;  // nullptr: none of the menu's levels is on
  } cases[] = {
      {1.02, 1.0, false, 0, 0, "sun.max", "", "100% (original)"},
      {1.04, 1.05, true, 0, 0.05, "sun.max", " 105%", nullptr},
      {0.1, 0.3, true, 0.7, 0, "sun.min", " 30%", nullptr},
      {5, 2.0, true, 0, 1, "sun.max", " 200%", "200%"},
      {0.85, 0.85, true, 0.15, 0, "sun.min", " 85%", "85%"},
      {1.5, 1.5, true, 0, 0.5, "sun.max", " 150%", "150%"},
      {NAN, 1.0, false, 0, 0, "sun.max", "", "100% (original)"},
  };
  // All rows run on one controller, each starting from the state the last one left. The NaN row
  // follows 1.5, so it shows that NaN resets the factor to 1 and removes the key, not that it is
  // ignored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted);
    vc->extras().setVideoBrightness(c.wanted);
    EXPECT_DOUBLE_EQ(vc->videoBrightness(), c.factor);
    if (c.stored)
      EXPECT_DOUBLE_EQ(ud().doubleValue("macVideoBrightnessV1"), c.factor);
    else
      EXPECT_TRUE(ud().object("macVideoBrightnessV1").is_null());
    // Compared with a tolerance because differences such as 1 - 0.85 are not exact in binary.
    EXPECT_NEAR(screen.dim, c.dim, 1e-9);
    EXPECT_NEAR(screen.glow, c.glow, 1e-9);
    EXPECT_EQ(screen.brightSymbol, c.symbol);
    EXPECT_EQ(screen.brightTitle, c.title);
    ASSERT_EQ(screen.brightMenu.actions.size(), 8u);
    // With no expected item the condition is false before the title is compared, so every level
    // must be off.
    for (const auto& a : screen.brightMenu.actions)
      EXPECT_EQ(a.checked, c.checkedItem && a.title == c.checkedItem) << a.title;
    EXPECT_EQ(vc->hudText(), "\u2600\uFE0E Picture brightness " +
                                 std::to_string(std::lround(c.factor * 100)) + "%");
  }
  // The menu's levels set the factor.
  findAction(screen.brightMenu, "70%")->run();
  // This level lies below 1, so it shows as dim: 1 - 0.7 = 0.3.
  EXPECT_DOUBLE_EQ(vc->videoBrightness(), 0.7);
  EXPECT_NEAR(screen.dim, 0.3, 1e-9);
  // The next player starts from the remembered factor.
  vc->teardown();
  auto next = open(title("U"));
  EXPECT_DOUBLE_EQ(next->videoBrightness(), 0.7);
  EXPECT_NEAR(screen.dim, 0.3, 1e-9);
}

// The wanted volume is rounded to a multiple of the step and held between 0 and 1: 0.73 in steps
// of 0.05 is 14.6, becomes 15 and gives 0.75. NaN ends at 0 here, whereas for brightness it ends
// at the neutral 1.
TEST_F(AdjustTest, VolumeStepsClampsUnmutesAndTheBarShowsNothingWhileMuted) {
  auto vc = open(title("T"));
  struct Case {
    float wanted, step, volume;
    const char* hud;
    const char* symbol;
  } cases[] = {
      {0.73f, 0.05f, 0.75f, "Volume 75%", "speaker.wave.3.fill"},
      {1.2f, 0.05f, 1.0f, "Volume 100%", "speaker.wave.3.fill"},
      {0.5f, 0.05f, 0.5f, "Volume 50%", "speaker.wave.2.fill"},
      {0.333f, 0.01f, 0.33f, "Volume 33%", "speaker.wave.1.fill"},
      {-0.3f, 0.05f, 0.0f, "Volume 0%", "speaker.slash.fill"},
      {NAN, 0.05f, 0.0f, "Volume 0%", "speaker.slash.fill"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted);
    // Muted anew for each row, so the check below shows that setting a volume lifts the mute, even
    // when the new volume is 0.
    engine->setMuted(true);
    vc->extras().setVolume(c.wanted, c.step);
    EXPECT_FALSE(engine->muted());
    EXPECT_FLOAT_EQ(engine->volume(), c.volume);
    EXPECT_NEAR(ud().doubleValue("macPlayerVolumeV1"), c.volume, 1e-6);
    EXPECT_EQ(vc->hudText(), c.hud);
    EXPECT_EQ(screen.volSymbol, c.symbol);
    EXPECT_NEAR(screen.volValue, c.volume, 1e-6);
  }
  // Mute and unmute at 0.4: back to 0.4; the bar shows 0 while muted.
  vc->extras().setVolume(0.4f, 0.05f);
  vc->extras().toggleMute();
  EXPECT_TRUE(engine->muted());
  EXPECT_EQ(vc->hudText(), "Muted");
  EXPECT_EQ(screen.volValue, 0);
  EXPECT_EQ(screen.volSymbol, "speaker.slash.fill");
  EXPECT_EQ(screen.volAccessibility, "0%");
  EXPECT_NEAR(ud().doubleValue("macPlayerVolumeV1"), 0.4, 1e-6);  // muting is not stored
  vc->extras().toggleMute();
  EXPECT_FALSE(engine->muted());
  EXPECT_FLOAT_EQ(engine->volume(), 0.4f);
  EXPECT_NEAR(screen.volValue, 0.4, 1e-6);
  EXPECT_EQ(vc->hudText(), "Unmuted");
  // Unmuting from silence sets half volume and remembers it.
  vc->extras().setVolume(0, 0.05f);
  // The engine is not muted at this point, since setting the volume lifted any mute. The toggle
  // still takes volume 0 as silence and unmutes to 0.5 instead of muting.
  vc->extras().toggleMute();
  EXPECT_FALSE(engine->muted());
  EXPECT_FLOAT_EQ(engine->volume(), 0.5f);
  EXPECT_EQ(ud().doubleValue("macPlayerVolumeV1"), 0.5);
}

TEST_F(AdjustTest, SpeedMenuAndSetRateWhilePausedOrPlaying) {
  auto vc = open(title("T"));
  EXPECT_EQ(screen.speedTitle, "Speed");
  engine->pause();
  // Opening the title has already started playback, so the count is compared with this value and
  // not with zero.
  int plays = engine->playCalls;
  findAction(screen.speedMenu, "2x")->run();
  EXPECT_FLOAT_EQ(vc->rate(), 2.0f);
  EXPECT_EQ(ud().doubleValue("qv-rate"), 2.0);
  EXPECT_EQ(engine->timeControlStatus(), media::TimeControl::paused);  // stays paused
  EXPECT_EQ(engine->playCalls, plays);
  // The button shows the chosen speed, except at 1x, where it goes back to the word "Speed".
  EXPECT_EQ(screen.speedTitle, "2x");
  EXPECT_EQ(vc->hudText(), "2x speed");
  // Once the engine plays, a menu choice must reach its rate at once; while paused only the
  // controller's rate was checked.
  engine->playImmediately(1);
  findAction(screen.speedMenu, "1.25x")->run();
  EXPECT_FLOAT_EQ(engine->rate(), 1.25f);
  EXPECT_EQ(screen.speedTitle, "1.25x");
  for (const auto& a : screen.speedMenu.actions) EXPECT_EQ(a.checked, a.title == "1.25x") << a.title;
  findAction(screen.speedMenu, "1x")->run();
  EXPECT_EQ(screen.speedTitle, "Speed");
  // The order of the menu.
  std::vector<std::string> titles;
  for (const auto& a : screen.speedMenu.actions) titles.push_back(a.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"3x", "2x", "1.5x", "1.25x", "1x", "0.75x", "0.5x"}));
}

TEST(KeyTable, NineteenKeysInOrderAndOnlyShiftOrNoModifier) {
  using K = player::Key;
  using A = player::KeyAction;
  auto table = player::keyCommands();
  struct Row {
    K key;
    // Part of the match, not a detail: left alone goes back, left with shift goes back 60 seconds.
    bool shift;
    A action;
  } expected[] = {{K::space, false, A::play},     {K::k, false, A::play},         {K::left, false, A::back},
                  {K::right, false, A::fwd},      {K::j, false, A::back},         {K::l, false, A::fwd},
                  {K::left, true, A::back60},     {K::right, true, A::fwd60},     {K::up, false, A::volUp},
                  {K::down, false, A::volDown},   {K::up, true, A::brighter},     {K::down, true, A::dimmer},
                  {K::m, false, A::mute},         {K::f, false, A::full},         {K::escape, false, A::esc},
                  {K::n, false, A::next},         {K::c, false, A::subs},         {K::bracketLeft, false, A::slower},
                  {K::bracketRight, false, A::faster}};
  // Must hold before the loop, which uses the table's size to index the expected rows.
  ASSERT_EQ(table.size(), 19u);
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(table[i].key, expected[i].key);
    EXPECT_EQ(table[i].shift, expected[i].shift);
    EXPECT_EQ(table[i].action, expected[i].action);
    // Looking up by key and shift has to lead back to the same row's action, so no two rows may
    // claim one pair for different actions.
    EXPECT_EQ(player::matchKey(expected[i].key, expected[i].shift), expected[i].action);
  }
  // A key whose row has no shift does not match with shift held; the lookup does not fall back to
  // the plain key.
  EXPECT_FALSE(player::matchKey(K::k, true));
  EXPECT_FALSE(player::matchKey(K::space, true));
  EXPECT_FALSE(player::matchKey(K::bracketRight, true));
}

// The rows build on each other: time goes 100, 110, 100, 160, 100, volume 0.5, 0.6, 0.5 and
// brightness 1, 1.1, 1. Moving or dropping a row changes what the later ones must expect.
TEST_F(AdjustTest, KeysDoWhatTheirRowSays) {
  setLanguage("en");
  // Counting from zero, row 10 is Up with shift.
  EXPECT_EQ(player::keyCommands()[10].title, "Brighter picture");
  auto vc = open(title("T", 1200));
  engine->setTime(100);
  engine->setVolume(0.5f);
  using A = player::KeyAction;
  struct Case {
    A action;
    double time, volume, brightness;
    // Seek and volume keys bring the controls up, the two brightness keys leave them hidden.
    bool controlsShown;  // with the hide timer running
  } cases[] = {
      {A::fwd, 110, 0.5, 1, true},      {A::back, 100, 0.5, 1, true},    {A::fwd60, 160, 0.5, 1, true},
      {A::back60, 100, 0.5, 1, true},   {A::volUp, 100, 0.6, 1, true},   {A::volDown, 100, 0.5, 1, true},
      {A::brighter, 100, 0.5, 1.1, false}, {A::dimmer, 100, 0.5, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.action));
    // Hidden before each key, so controls seen afterwards were brought up by that key.
    vc->hideControls();
    ASSERT_FALSE(vc->controlsVisible());
    vc->perform(c.action);
    run();
    EXPECT_DOUBLE_EQ(engine->currentTime(), c.time);
    EXPECT_NEAR(engine->volume(), c.volume, 1e-6);
    EXPECT_NEAR(vc->videoBrightness(), c.brightness, 1e-9);
    EXPECT_EQ(vc->controlsVisible(), c.controlsShown);
    if (c.controlsShown) {
      EXPECT_TRUE(vc->hidePending());
    }
  }
  // Mute, subtitles (nothing to show: no change), full screen, next, Esc.
  vc->perform(A::mute);
  EXPECT_TRUE(engine->muted());
  vc->perform(A::full);
  EXPECT_TRUE(host.fullScreen);
  vc->perform(A::next);
  EXPECT_EQ(vc->hudText(), "No next episode");
  // Esc works in two stages: in full screen it only leaves full screen, and the next one, at the
  // end of the test, closes the player.
  vc->perform(A::esc);
  EXPECT_FALSE(host.fullScreen);
  EXPECT_TRUE(vc->isPresented());
  // Play/pause: a waiting player pauses and the controls stay without a timer.
  engine->setTimeControl(media::TimeControl::waitingToPlay);
  // A player still waiting for data counts as playing, so the key pauses it and does not ask it to
  // play again.
  vc->perform(A::play);
  EXPECT_EQ(engine->timeControlStatus(), media::TimeControl::paused);
  EXPECT_TRUE(vc->controlsVisible());
  EXPECT_FALSE(vc->hidePending());
  vc->perform(A::esc);
  EXPECT_FALSE(vc->isPresented());
}

// A speed between two entries counts as the upper one: 1.1 stands at 1.25, so slower gives 1 and
// faster 1.5. One above the whole list, such as 4, counts as 1, and 0.1 counts as 0.5. At either
// end of the list the speed stays where it is.
TEST_F(AdjustTest, SpeedKeysStepThroughTheList) {
  auto vc = open(title("T"));
  using A = player::KeyAction;
  struct Case {
    float from;
    A action;
    float to;
  } cases[] = {{3, A::faster, 3},      {0.5f, A::slower, 0.5f}, {1.1f, A::slower, 1},  {1.1f, A::faster, 1.5f},
               {1, A::faster, 1.25f},  {1, A::slower, 0.75f},   {4, A::faster, 1.25f}, {4, A::slower, 0.75f},
               {0.1f, A::slower, 0.5f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " " << static_cast<int>(c.action));
    // Sets the starting speed directly, which allows values the menu does not offer and keeps each
    // row independent of the one before.
    vc->setRateField(c.from);
    vc->perform(c.action);
    EXPECT_FLOAT_EQ(vc->rate(), c.to);
    // The resulting speed is expected in the defaults even where the step had nowhere to go, as
    // from 3 upwards.
    EXPECT_FLOAT_EQ(static_cast<float>(ud().doubleValue("qv-rate")), c.to);
  }
}

}  // namespace

// Gestures on the picture: the recognizers on pointer sequences and virtual
// time, then whole sequences through the controller's handlers on the fake
// engine (pointer sequence -> gesture -> effect), the touch variants by direct
// calls, the screen lock and fit/fill.
#include <cmath>
#include <optional>

#include "PlayerFixture.h"
#include "PlayerGeometryScreen.h"
#include "playback/player/AudioRoutes.h"

using media::TimeControl;
using player::GestureState;
using player::PointerGestures;
using player::PointF;
using testsupport::FakeMediaPlayer;

namespace {

// One step of a pointer sequence.
struct Step {
  // For a wait step x carries the seconds and y is unused; for a cancel step neither is read.
  enum Kind { press, move, release, wait, cancel } kind;
  double x = 0, y = 0;  // press, move, release; seconds for wait
  int buttons = player::kPrimaryButton;
  std::optional<double> at;  // a release's own time
};
Step press(double x, double y, int b = player::kPrimaryButton) { return {Step::press, x, y, b}; }
Step move(double x, double y) { return {Step::move, x, y}; }
Step release(double x, double y) { return {Step::release, x, y}; }
// A release that brings the time the user made it.
Step releaseAt(double x, double y, double at) { return {Step::release, x, y, player::kPrimaryButton, at}; }
// The seconds travel in x, so after(0.2) is a Step with x 0.2, which feed turns into 200 ms.
Step after(double s) { return {Step::wait, s, 0}; }
Step cancelStep() { return {Step::cancel}; }

// The recognizers' reports as short words.
struct Recorder {
  std::vector<std::string> log;
  // The handlers keep a plain pointer to this recorder, so it must stay where it is for as long as
  // g can still report.
  void attach(PointerGestures& g) {
    // Refuses a press as soon as the secondary bit is set. The middle button gets through here, so
    // the empty log expected for a middle click has to come from the recognizers themselves.
    g.shouldReceive = [](int buttons, PointF) { return !(buttons & player::kSecondaryButton); };
    g.onTap = [this](PointF, double) { log.push_back("tap"); };
    g.onDoubleTap = [this](PointF) { log.push_back("double"); };
    // The state goes into the word, so a hold that ends and one that is cancelled leave different
    // logs.
    g.onLongPress = [this](GestureState s, PointF) { log.push_back("long " + name(s)); };
    g.onPan = [this](const player::PanEvent& e) { log.push_back("pan " + name(e.state)); };
  }
  static std::string name(GestureState s) {
    switch (s) {
      case GestureState::began: return "began";
      case GestureState::changed: return "changed";
      case GestureState::ended: return "ended";
      case GestureState::cancelled: return "cancelled";
    }
    // Reached only by a value outside the four above; the "?" then shows up in the log and fails
    // the comparison instead of passing unnoticed.
    return "?";
  }
};

// Plays the steps in order against one recognizer. Only a wait step advances the executor, so
// steps without a wait between them follow each other with no virtual time asked for. Pending work
// runs after every step, so whatever a handler posted is done before the next input arrives.
void feed(PointerGestures& g, plat::ManualExecutor& exec, const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    switch (s.kind) {
      case Step::press: g.press({s.x, s.y}, s.buttons); break;
      case Step::move: g.move({s.x, s.y}); break;
      case Step::release: g.release({s.x, s.y}, s.at); break;
      case Step::cancel: g.cancel(); break;
      // The cast drops fractions of a millisecond: 0.45 becomes 450 ms, just short of a long press
      // in the table below.
      case Step::wait: exec.advance(plat::Millis(static_cast<long long>(s.x * 1000))); break;
    }
    exec.runPending();
  }
}

}  // namespace

// Compares the whole log, so an extra report fails a case just as a missing one does. The cases
// bracket the limits: a slip of (6, 4), about 7 points, is still a tap while 15 points start a
// pan; 0.45 s is a tap and 0.6 s a long press; on touch a second tap pairs after 0.1 s but not
// after 0.35 s, nor when it lands 300 points away.
TEST(PointerGestures, SequencesBecomeOneGestureEach) {
  testsupport::TestEnv env;
  struct Case {
    const char* name;
    bool touch;
    std::vector<Step> steps;
    std::vector<std::string> gestures;
  } cases[] = {
      {"click", false, {press(100, 100), after(0.2), release(100, 100)}, {"tap"}},
      {"click with a small slip", false, {press(100, 100), move(106, 104), release(106, 104)}, {"tap"}},
      {"drag", false, {press(100, 100), move(115, 100), move(200, 100), release(200, 100)},
       {"pan began", "pan changed", "pan ended"}},
      {"hold", false, {press(100, 100), after(0.6), release(100, 100)}, {"long began", "long ended"}},
      {"hold then move", false, {press(100, 100), after(0.6), move(300, 100), release(300, 100)},
       {"long began", "long ended"}},
      {"held just short", false, {press(100, 100), after(0.45), release(100, 100)}, {"tap"}},
      {"secondary click", false, {press(100, 100, player::kSecondaryButton), release(100, 100)}, {}},
      {"secondary drag", false,
       {press(100, 100, player::kSecondaryButton), move(200, 100), release(200, 100)}, {}},
      {"middle click", false, {press(100, 100, player::kMiddleButton), release(100, 100)}, {}},
      {"drag taken away", false, {press(100, 100), move(150, 100), cancelStep()},
       {"pan began", "pan cancelled"}},
      {"hold taken away", false, {press(100, 100), after(0.7), cancelStep()}, {"long began", "long cancelled"}},
      {"touch: one tap waits for a second", true, {press(100, 100), release(100, 100)}, {}},
      {"touch: one tap", true, {press(100, 100), release(100, 100), after(0.31)}, {"tap"}},
      {"touch: two taps", true,
       {press(100, 100), release(100, 100), after(0.1), press(104, 98), release(104, 98), after(1)}, {"double"}},
      {"touch: two slow taps", true,
       {press(100, 100), release(100, 100), after(0.35), press(100, 100), release(100, 100), after(1)},
       {"tap", "tap"}},
      {"touch: two far taps", true,
       {press(100, 100), release(100, 100), after(0.1), press(400, 100), release(400, 100), after(1)},
       {"tap", "tap"}},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh recognizer, but the executor is shared. A recognizer destroyed while
    // it still holds back a touch tap must not report when a later case advances the time.
    PointerGestures g(c.touch);
    Recorder r;
    r.attach(g);
    feed(g, env.exec(), c.steps);
    EXPECT_EQ(r.log, c.gestures) << c.name;
  }
}

// Translation counts from the press until it is reset, then from the pointer's place at the reset.
// The other handlers and the filter stay unset here, so the recognizer has to accept a press and
// report pans without them.
TEST(PointerGestures, PanReportsTranslationFromItsStartAndStartsAgainAfterAReset) {
  testsupport::TestEnv env;
  PointerGestures g(false);
  std::vector<player::PanEvent> pans;
  g.onPan = [&](const player::PanEvent& e) { pans.push_back(e); };
  g.press({100, 100}, player::kPrimaryButton);
  // Gives the first movement a duration, from which the velocity checked below can be derived.
  env.exec().advance(plat::Millis(50));
  g.move({100, 80});
  g.move({102, 60});
  // The pointer is at (102, 60) now, so the next move to (104, 50) reports (2, -10) rather than
  // (4, -50).
  g.resetTranslation();
  g.move({104, 50});
  g.release({104, 50});
  // Stops the test here if the count is off, as the lines below index into the vector.
  ASSERT_EQ(pans.size(), 4u);
  EXPECT_EQ(pans[0].translation, (PointF{0, -20}));
  EXPECT_LT(pans[0].velocity.y, 0);  // upward
  EXPECT_GT(std::fabs(pans[0].velocity.y), std::fabs(pans[0].velocity.x));
  EXPECT_EQ(pans[1].translation, (PointF{2, -40}));
  EXPECT_EQ(pans[2].translation, (PointF{2, -10}));
  EXPECT_EQ(pans[3].state, GestureState::ended);
}

namespace {

// Extras that record the brightness and subtitle calls the handlers make.
struct RecordingExtras final : PlayerExtras {
  using PlayerExtras::PlayerExtras;
  // The overrides in this struct do not call the base class: a request is only written down and
  // the real brightness or subtitle position is left alone.
  std::vector<double> brightness;
  int brightnessHuds = 0;
  std::optional<PointF> dragStart;
  std::vector<PointF> drags;
  void setVideoBrightness(double b) override { brightness.push_back(b); }
  void showBrightnessHUD() override { ++brightnessHuds; }
  void beginSubtitleDrag(PointF c) override { dragStart = c; }
  void dragSubtitle(PointF t) override { drags.push_back(t); }
};

// Joins the recognizers, the controller and the recording screen. Tests feed pointer steps into
// the recognizers, whose handlers call the controller, and then check the engine, the host and the
// screen. openTitle has to run before play or extras, since it creates both the controller and the
// recognizers.
class GestureTest : public testsupport::PlayerTest {
 protected:
  testsupport::GeometryScreen screen;
  std::unique_ptr<PointerGestures> gestures;
  std::shared_ptr<PlayerVC> vc;

  void SetUp() override {
    // The base goes first, so the screen and the extras factory set after it are the ones in place
    // when a title opens.
    PlayerTest::SetUp();
    host.screen = &screen;
    players.ports().extras = [](PlayerVC& v) { return std::make_unique<RecordingExtras>(v); };
  }
  void TearDown() override {
    // The recognizers go first, so none of their handlers can call into the controller while the
    // base fixture takes the player down.
    gestures.reset();
    players.ports().extras = nullptr;
    PlayerTest::TearDown();
  }
  // The cast holds only because the factory installed in SetUp makes RecordingExtras for the
  // controllers opened here.
  RecordingExtras& extras() { return static_cast<RecordingExtras&>(vc->extras()); }

  // Opens a title and wires the recognizers to the controller as the screen does.
  void openTitle(double duration, bool touch = false) {
    // The flag applies to controllers made from now on, so it is set just before opening and put
    // back right after. With touch true the new controller reports desktopUI() as false.
    PlayerVC::desktopDefault = !touch;
    vc = open(title("T", duration));
    PlayerVC::desktopDefault = true;
    gestures = std::make_unique<PointerGestures>(touch);
    // A weak reference keeps the recognizers from prolonging the controller's life.
    std::weak_ptr<PlayerVC> w = vc;
    // Returns false for a controller that is gone, so the press is refused. The handlers below use
    // the controller without that check and rely on the fixture's own shared pointer to keep it
    // alive.
    gestures->shouldReceive = [w](int b, PointF p) {
      auto s = w.lock();
      return s && s->gestureShouldReceive(b, p, false);
    };
    gestures->onTap = [w](PointF p, double t) { w.lock()->onTap(p, t); };
    gestures->onDoubleTap = [w](PointF p) { w.lock()->onDoubleTap(p); };
    gestures->onLongPress = [w](GestureState s, PointF) { w.lock()->onLongPress(s); };
    // The controller also gets a way to restart the translation, so it can use up the movement so
    // far and count the next part from zero. The lambda reads the gestures member when it runs, so
    // it reaches the current recognizers.
    gestures->onPan = [w, this](const player::PanEvent& e) {
      w.lock()->onPan(e, [this] { gestures->resetTranslation(); });
    };
  }
  void play(const std::vector<Step>& steps) { feed(*gestures, env.exec(), steps); }
};

}  // namespace

// On the desktop a click acts at once and the second click of a pair undoes it, which is why a
// double click ends up playing and in full screen. Clicks pair by the times they carry: 50.0 and
// 50.2 make a double click even though 1 s passes between handling them, while 50.0 and 50.6 do
// not though they are handled together. Clicks at y 700 and y 30 fall on the bars, below 640 and
// above 54.
TEST_F(GestureTest, PointerSequencesOnTheDesktopPicture) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    TimeControl status;   // afterwards
    bool fullScreen;      // afterwards
    int seeks;            // main engine seeks made
    double volume;        // afterwards (starts at 0.5)
  } cases[] = {
      {"click pauses", {press(640, 360), release(640, 360)}, TimeControl::paused, false, 0, 0.5},
      {"double click keeps playing and goes full screen",
       {press(640, 360), release(640, 360), after(0.2), press(645, 362), release(645, 362)}, TimeControl::playing,
       true, 0, 0.5},
      {"slow second click pauses and plays", {press(640, 360), release(640, 360), after(0.5), press(640, 360),
                                              release(640, 360)},
       TimeControl::playing, false, 0, 0.5},
      // A busy main thread: the clicks count by the times they were made.
      {"double click handled late", {press(640, 360), releaseAt(640, 360, 50.0), after(1.0), press(640, 360),
                                     releaseAt(640, 360, 50.2)},
       TimeControl::playing, true, 0, 0.5},
      {"slow clicks handled together", {press(640, 360), releaseAt(640, 360, 50.0), press(640, 360),
                                        releaseAt(640, 360, 50.6)},
       TimeControl::playing, false, 0, 0.5},
      {"click over the bottom bar is not for the picture", {press(640, 700), release(640, 700)},
       TimeControl::playing, false, 0, 0.5},
      {"click over the top bar", {press(640, 30), release(640, 30)}, TimeControl::playing, false, 0, 0.5},
      {"secondary click", {press(640, 360, player::kSecondaryButton), release(640, 360)}, TimeControl::playing,
       false, 0, 0.5},
      {"sideways drag seeks once at the end", {press(300, 360), move(320, 362), move(620, 362), release(620, 362)},
       TimeControl::playing, false, 1, 0.5},
      {"upward drag on the right raises the volume", {press(1000, 500), move(1000, 480), move(1000, 356),
                                                      release(1000, 356)},
       TimeControl::playing, false, 0, 0.75},
  };
  for (const auto& c : cases) {
    openTitle(600);
    engine->setVolume(0.5f);
    engine->setTime(100);
    // Cleared last, so that only seeks caused by the gesture are counted and not those from
    // opening or positioning the title.
    engine->seeks.clear();
    play(c.steps);
    EXPECT_EQ(engine->timeControlStatus(), c.status) << c.name;
    EXPECT_EQ(host.fullScreen, c.fullScreen) << c.name;
    EXPECT_EQ(engine->seeks.size(), static_cast<size_t>(c.seeks)) << c.name;
    // For the upward drag: 500 - 356 = 144 points, divided by 0.8 x 720 = 576, gives 0.25 on top
    // of 0.5.
    EXPECT_NEAR(engine->volume(), c.volume, 1e-4) << c.name;
    // Whatever the sequence was, no pan or scrub may remain open after it.
    EXPECT_EQ(vc->panMode(), PlayerVC::PanMode::none) << c.name;
    EXPECT_FALSE(vc->scrubbing()) << c.name;
    // The host is shared by the cases, so full screen left on by a double click would carry over
    // into the next one.
    host.fullScreen = false;
    host.dismiss(*vc);
    // Lets the closed player's remaining timed work run out before the next title opens.
    wait(1);
    run();
  }
}

// A drag across the full width covers half the title, but at least 60 s and at most 300 s. For
// 2700 s, half would be 1350, so 300 applies: 384 / 1280 x 300 = 90 s, from 660 to 750. The
// message shows the change after clamping, hence "+0s" for a title of length 0 even though the
// drag itself amounts to 30 s.
TEST_F(GestureTest, SeekPanRangeFollowsTheTitleLength) {
  struct Case {
    double duration, from, dx, target;
    const char* hud;
  } cases[] = {
      {60, 0, 1280, 59, "1:00 / 1:00\n+60s"},  // to the end; the seek stops a second short
      {60, 30, -640, 0, "0:00 / 1:00\n-30s"},
      {600, 100, 1280, 400, "6:40 / 10:00\n+300s"},
      {2700, 660, 384, 750, "12:30 / 45:00\n+90s"},
      {7200, 1000, 640, 1150, "19:10 / 2:00:00\n+150s"},
      {0, 0, 640, 0, "0:00 / 0:00\n+0s"},
  };
  for (const auto& c : cases) {
    openTitle(c.duration);
    engine->setTime(c.from);
    engine->seeks.clear();
    gestures->press({200, 360}, player::kPrimaryButton);
    // Twenty points sideways against one down start the pan and settle it as a seek. They still
    // count towards the distance, which is measured from the press at x 200.
    gestures->move({200 + (c.dx > 0 ? 20.0 : -20.0), 361});
    gestures->move({200 + c.dx, 361});
    EXPECT_EQ(vc->panMode(), PlayerVC::PanMode::seek);
    double range = std::clamp(c.duration * 0.5, 60.0, 300.0);
    // Clamped to the title at both ends. The target may be the very end, 60 of 60; only the seek
    // made on release is held a second short of it.
    EXPECT_NEAR(vc->panTarget(), std::min(std::max(c.from + c.dx / 1280 * range, 0.0), c.duration), 1e-9);
    EXPECT_EQ(vc->hudText(), c.hud) << c.duration;
    EXPECT_TRUE(engine->seeks.empty());  // nothing is seeked before the end
    gestures->release({200 + c.dx, 361});
    // The seek is looked for only after the pending work has run.
    run();
    ASSERT_EQ(engine->seeks.size(), 1u) << c.duration;
    EXPECT_NEAR(engine->seeks[0].to, c.target, 1e-6) << c.duration;
    host.dismiss(*vc);
  }
}

// The drag of 500 points adds 500 / 1280 x 300 = 117 s to 120, so the bar goes to about 0.395.
// Cancelling must return it to 120 / 600 = 0.2, take the preview away and start the countdown that
// hides the controls.
TEST_F(GestureTest, CancelledSeekPanPutsTheBarBackWithoutSeeking) {
  openTitle(600);
  engine->setTime(120);
  engine->seeks.clear();
  play({press(200, 360), move(230, 360), move(700, 360)});
  ASSERT_FALSE(screen.seekValues.empty());
  EXPECT_GT(screen.seekValues.back(), 0.3);
  EXPECT_TRUE(screen.previewShown());  // the controls show: the preview follows the pan
  play({cancelStep()});
  EXPECT_TRUE(engine->seeks.empty());
  EXPECT_DOUBLE_EQ(screen.seekValues.back(), 0.2);
  EXPECT_FALSE(screen.previewShown());
  EXPECT_TRUE(vc->hidePending());
}

TEST_F(GestureTest, VerticalPansChangeBrightnessOnTheLeftAndDragTheSubtitleWhereItShows) {
  openTitle(600);
  // Upward by 0.1 of 0.8 x the height on the left: 0.17 of brightness, three
  // whole steps of 0.05 (the rest waits for more movement).
  play({press(300, 500), move(300, 480), move(300, 480 - 0.1 * 0.8 * 720 + 20)});
  ASSERT_FALSE(extras().brightness.empty());
  // Three steps of 0.05 above the starting level of 1.0; the remaining 0.02 is not applied.
  EXPECT_NEAR(extras().brightness.back(), 1.15, 1e-9);
  play({release(300, 400)});
  // A small movement makes no step and only shows the level.
  play({press(300, 500), move(300, 489), move(300, 488)});
  // Twelve points come to 12 / 576 x 1.7 = 0.035, less than one step of 0.05, yet the level is
  // still shown.
  EXPECT_GE(extras().brightnessHuds, 1);

  play({release(300, 488)});
  // A pan starting within 8 points of the visible subtitle drags it, even
  // sideways.
  screen.geo.subtitle = player::RectF{500, 400, 280, 40};
  // The press is 5 points left of and 5 above the subtitle's corner at (500, 400), inside the
  // margin of 8.
  play({press(495, 395), move(520, 396), move(600, 380), release(600, 380)});
  ASSERT_TRUE(extras().dragStart);
  // The drag starts from the subtitle's centre, 500 + 280 / 2 and 400 + 40 / 2, not from the
  // pointer.
  EXPECT_EQ(*extras().dragStart, (PointF{640, 420}));
  ASSERT_FALSE(extras().drags.empty());
  // Measured from the press: 600 - 495 and 380 - 395. The pan mode stays none, so a subtitle drag
  // can't be told from panMode().
  EXPECT_EQ(extras().drags.back(), (PointF{105, -15}));
  EXPECT_EQ(vc->panMode(), PlayerVC::PanMode::none);
  // Elsewhere it is a seek.
  play({press(300, 300), move(330, 300)});
  EXPECT_EQ(vc->panMode(), PlayerVC::PanMode::seek);
  play({release(330, 300)});
}

TEST_F(GestureTest, LongPressBoostsTheSpeedWhileHeld) {
  ud().set("qv-rate", 1.5);
  openTitle(600);
  play({press(640, 360), after(0.6)});
  EXPECT_TRUE(vc->boosting());
  EXPECT_FLOAT_EQ(engine->rateCalls.back(), 3.0f);
  EXPECT_EQ(vc->hudText(), "▶▶ 3x fast-forward");
  // Far longer than a passing message lasts, so only the hold can be keeping it up.
  wait(5);  // the message stays while held
  EXPECT_TRUE(vc->hudShown());
  // Paused meanwhile: the release still puts the chosen speed back.
  engine->pause();
  play({release(640, 360)});
  EXPECT_FALSE(vc->boosting());
  EXPECT_FLOAT_EQ(engine->rateCalls.back(), 1.5f);
  EXPECT_EQ(vc->hudText(), "1.5x");
  // Putting the speed back must not resume playback, and the release of a long press must not
  // count as a click, which would have toggled it.
  EXPECT_EQ(engine->timeControlStatus(), TimeControl::paused);  // not a click

  // On a paused player a long press does nothing; at 1x the boost is 2x.
  ud().set("qv-rate", 0.5);
  // The player is closed and opened again so that the new one starts with the speed of 0.5 set
  // above.
  host.dismiss(*vc);
  openTitle(600);
  engine->pause();
  // Drops the speed calls made while opening, so the check for none concerns the long press alone.
  engine->rateCalls.clear();
  play({press(640, 360), after(0.6), release(640, 360)});
  EXPECT_FALSE(vc->boosting());
  EXPECT_TRUE(engine->rateCalls.empty());
  engine->playImmediately(0.5f);
  play({press(640, 360), after(0.6)});
  EXPECT_FLOAT_EQ(engine->rateCalls.back(), 2.0f);
  play({release(640, 360)});
}

// Runs the inputs that have an effect when unlocked and checks that volume, position, speed and
// playback stay as they were. Volume and time get known values first and the seeks are cleared, so
// a change would show.
TEST_F(GestureTest, LockIgnoresGesturesAndTheSeekBarAndShowsTheLockAlone) {
  openTitle(600);
  engine->setVolume(0.5f);
  engine->setTime(100);
  engine->seeks.clear();
  vc->toggleLock();
  EXPECT_TRUE(vc->locked());
  EXPECT_EQ(screen.lockSymbol, "lock.fill");
  EXPECT_EQ(vc->hudText(), "Screen locked. Click the lock icon to unlock");
  ASSERT_FALSE(screen.controls.empty());
  EXPECT_EQ(screen.controls.back(), std::make_pair(true, true));  // the lock button alone
  play({press(300, 360), move(330, 360), move(900, 360), release(900, 360)});  // pan
  play({press(1000, 500), move(1000, 400), release(1000, 400)});
  play({press(640, 360), after(0.6), release(640, 360)});  // long press
  play({press(640, 360), release(640, 360)});             // click
  // The seek bar and the wheel call the controller directly and do not pass through the
  // recognizers, so these handlers have to respect the lock themselves.
  vc->seekBarScrub(player::ScrubPhase::began, 0.9);
  vc->seekBarScrub(player::ScrubPhase::ended, 0.9);
  vc->scrolled(true, 0);
  vc->scrolled(false, -300);  // the wheel too
  EXPECT_TRUE(engine->seeks.empty());
  EXPECT_FLOAT_EQ(engine->volume(), 0.5f);
  EXPECT_FALSE(vc->boosting());
  EXPECT_EQ(engine->timeControlStatus(), TimeControl::playing);
  EXPECT_FALSE(vc->showPreview(100));
  // The controls hide while locked, even when paused; a click brings the lock back.
  engine->pause();
  // Just over the time after which the controls hide.
  wait(3.1);
  EXPECT_FALSE(vc->controlsVisible());
  play({press(640, 360), release(640, 360)});
  EXPECT_TRUE(vc->controlsVisible());
  // The click that brings the lock back is used up by that and does not resume playback.
  EXPECT_EQ(engine->timeControlStatus(), TimeControl::paused);

  vc->toggleLock();
  EXPECT_FALSE(vc->locked());
  EXPECT_EQ(screen.lockSymbol, "lock.open.fill");
  EXPECT_EQ(vc->hudText(), "Unlocked");
  EXPECT_EQ(screen.controls.back(), std::make_pair(true, false));
}

// Holding the volume bar stops the countdown that hides the controls, and only the end of the drag
// starts it again. The bar's value is rounded to whole percents: 0.333 gives 0.33.
TEST_F(GestureTest, VolumeBarDragKeepsTheControlsUp) {
  openTitle(600);
  ASSERT_TRUE(vc->hidePending());
  vc->volumeBarScrub(player::ScrubPhase::began, 0.333);
  EXPECT_FALSE(vc->hidePending());
  EXPECT_FLOAT_EQ(engine->volume(), 0.33f);
  vc->volumeBarScrub(player::ScrubPhase::moved, 0.5);
  EXPECT_FLOAT_EQ(engine->volume(), 0.5f);
  EXPECT_FALSE(vc->hidePending());
  vc->volumeBarScrub(player::ScrubPhase::ended, 0.5);
  EXPECT_TRUE(vc->hidePending());
}

// A title starts fitted, so the first toggle fills. The third repeats the first, which shows that
// the two states alternate. Engine, controller, symbol and message must agree after each one.
TEST_F(GestureTest, FitAndFillTakeTurns) {
  openTitle(600);
  struct Case {
    bool fills;
    const char* symbol;
    const char* hud;
  } cases[] = {{true, "arrow.down.right.and.arrow.up.left", "Fill screen"},
               {false, "arrow.up.left.and.arrow.down.right", "Fit to screen"},
               {true, "arrow.down.right.and.arrow.up.left", "Fill screen"}};
  for (const auto& c : cases) {
    vc->toggleFill();
    EXPECT_EQ(engine->fills, c.fills);
    EXPECT_EQ(vc->fills(), c.fills);
    EXPECT_EQ(screen.fillSymbol, c.symbol);
    EXPECT_EQ(vc->hudText(), c.hud);
    EXPECT_TRUE(vc->hidePending());
  }
}

// On touch the place of a double tap decides: near the left edge it seeks 10 s back, near the
// right edge 10 s forward, and in the middle it toggles playback. A single tap only shows or hides
// the controls.
TEST_F(GestureTest, TouchInterfaceTapsAndVolume) {
  openTitle(600, /*touch=*/true);
  ASSERT_FALSE(vc->desktopUI());
  engine->setTime(100);
  struct Case {
    double x;
    double seekTo;  // NaN: no seek, the toggle instead
  } cases[] = {{100, 90}, {1200, 110}, {640, NAN}};
  for (const auto& c : cases) {
    engine->seeks.clear();
    // Each case starts again from 100, since the one before may have moved the position.
    engine->setTime(100);
    auto before = engine->timeControlStatus();
    play({press(c.x, 360), release(c.x, 360), after(0.1), press(c.x, 362), release(c.x, 362), after(1)});
    // NaN compares unequal even to itself, so it has to be recognized with isnan.
    if (std::isnan(c.seekTo)) {
      EXPECT_TRUE(engine->seeks.empty());
      EXPECT_NE(engine->timeControlStatus(), before);
    } else {
      ASSERT_EQ(engine->seeks.size(), 1u) << c.x;
      EXPECT_DOUBLE_EQ(engine->seeks[0].to, c.seekTo);
    }
  }
  // A single tap shows or hides the controls.
  bool shown = vc->controlsVisible();
  // The 0.4 s outlast the wait for a second tap, so this tap is reported and doesn't pair with the
  // next one.
  play({press(640, 360), release(640, 360), after(0.4)});
  EXPECT_NE(vc->controlsVisible(), shown);
  play({press(640, 360), release(640, 360), after(0.4)});
  EXPECT_EQ(vc->controlsVisible(), shown);

  // The volume follows the system's output, step by step from where it is.
  float system = 0.5f;
  // With these two hooks a volume pan reads and writes this variable in place of a real system
  // volume.
  vc->systemVolume = [&] { return std::optional<float>(system); };
  vc->setSystemVolume = [&](float v) { system = v; };
  play({press(1000, 500), move(1000, 480), move(1000, 480 - 0.2 * 0.8 * 720)});
  // The two moves add up: 20 + 115.2 = 135.2 points, over 576 gives about 0.235, so the volume
  // ends near 0.735.
  EXPECT_NEAR(system, 0.5f + (20 + 0.2 * 0.8 * 720) / (720 * 0.8), 1e-4);
  // rfind with position 0 tests for a prefix; the level that follows is left open.
  EXPECT_EQ(vc->hudText().rfind("🔊 Volume ", 0), 0u);
  play({release(1000, 300)});

  // The orientation button flips the wanted orientation.
  bool landscape = vc->landscape();
  vc->rotateButton();
  EXPECT_NE(vc->landscape(), landscape);
  EXPECT_TRUE(vc->hidePending());

  // Locked, a double tap only shows the controls.
  vc->toggleLock();
  engine->seeks.clear();
  // Unlocked, a double tap at x 100 would seek back 10 s.
  vc->onDoubleTap({100, 360});
  EXPECT_TRUE(engine->seeks.empty());
  EXPECT_TRUE(vc->controlsVisible());
}

// The chosen output is kept in PlayerVC::audioOutput, outside any one player, so the next player
// takes it over. Choosing the first entry at the end leaves it at "auto" again for whatever runs
// later.
TEST_F(GestureTest, SoundOutputMenuListsTheEngineOutputsAndKeepsTheChoice) {
  openTitle(600);
  EXPECT_FALSE(vc->hasAudioRoutes());  // nothing to choose from: no button
  engine->devices = {{"auto", "Autoselect device"}, {"pulse/hdmi", "HDMI"}, {"pulse/usb", ""}};
  EXPECT_TRUE(vc->hasAudioRoutes());
  auto menu = vc->audioRouteMenu();
  EXPECT_EQ(menu.title, "Sound output");
  ASSERT_EQ(menu.actions.size(), 3u);
  EXPECT_EQ(menu.actions[0].title, "System default");
  EXPECT_TRUE(menu.actions[0].checked);
  EXPECT_EQ(menu.actions[1].title, "HDMI");
  // An empty description falls back to the part of the name after "pulse/".
  EXPECT_EQ(menu.actions[2].title, "usb");  // no description: the sink's name
  menu.actions[1].run();
  EXPECT_EQ(engine->device, "pulse/hdmi");
  // The menu is built anew here, because the check marks are set when it is built.
  EXPECT_TRUE(vc->audioRouteMenu().actions[1].checked);
  // The next player plays to the same output.
  host.dismiss(*vc);
  openTitle(600);
  EXPECT_EQ(engine->device, "pulse/hdmi");
  vc->audioRouteMenu().actions[0].run();
  EXPECT_EQ(engine->device, "auto");
  EXPECT_EQ(PlayerVC::audioOutput, "auto");
}

// Of the engine's list only "auto" and the individual outputs of a sound server are offered. The
// bare entries such as "pulse" and everything from alsa, jack, oss and sdl are left out, so a
// machine without a sound server is left with the system default alone.
TEST_F(GestureTest, TheSoundOutputMenuListsTheSoundServersOutputsFromARecordedDeviceList) {
  using D = media::MediaPlayer::AudioDevice;
  // The engine's list on a machine with one output, as recorded, and the
  // entries of other back ends it adds.
  const std::vector<D> alsaJackOssSdl = {
      {"alsa", "Default (alsa)"},
      {"alsa/default", "Default ALSA Output (currently PipeWire Media Server)"},
      {"alsa/lavrate", "Rate Converter Plugin Using Libav/FFmpeg Library"},
      {"alsa/samplerate", "Rate Converter Plugin Using Samplerate Library"},
      {"alsa/speexrate", "Rate Converter Plugin Using Speex Resampler"},
      {"alsa/jack", "JACK Audio Connection Kit"},
      {"alsa/oss", "Open Sound System"},
      {"alsa/pulse", "PulseAudio Sound Server"},
      {"alsa/pipewire", "PipeWire Sound Server"},
      {"alsa/upmix", "Plugin for channel upmix (4,6,8)"},
      {"alsa/vdownmix", "Plugin for channel downmix (stereo) with a simple spacialization"},
      {"alsa/sysdefault:CARD=PCH", "HDA Intel PCH, ALC892 Analog"},
      {"jack", "Default (jack)"},
      {"oss", "Default (oss)"},
      {"sdl", "Default (sdl)"}};
  const std::vector<D> pulse = {{"pulse", "Default (pulse)"},
                                {"pulse/alsa_output.pci-0000_00_1f.3.analog-stereo", "Built-in Audio Analog Stereo"},
                                {"pulse/bluez_sink.00_1B_66", ""}};
  // The analog output is also in the pulse list. When both servers are listed only the pipewire
  // entries are offered, so it appears once.
  const std::vector<D> pipewire = {
      {"pipewire", "Default (pipewire)"},
      {"pipewire/alsa_output.pci-0000_00_1f.3.analog-stereo", "Built-in Audio Analog Stereo"},
      {"pipewire/alsa_output.pci-0000_01_00.1.hdmi-stereo", "HDMI / DisplayPort"}};
  // Puts "auto" in front, then the given lists in the given order, so a case can place a sound
  // server before or after the other back ends.
  auto join = [](std::initializer_list<std::vector<D>> parts) {
    std::vector<D> out = {{"auto", "Autoselect device"}};
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* what;
    std::vector<D> devices;
    std::vector<std::string> titles;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"no sound server", join({alsaJackOssSdl}), {"System default"}, {"auto"}},
      {"PulseAudio",
       join({alsaJackOssSdl, pulse}),
       {"System default", "Built-in Audio Analog Stereo", "bluez_sink.00_1B_66"},
       {"auto", "pulse/alsa_output.pci-0000_00_1f.3.analog-stereo", "pulse/bluez_sink.00_1B_66"}},
      {"PipeWire serving PulseAudio clients too",
       join({pipewire, pulse, alsaJackOssSdl}),
       {"System default", "Built-in Audio Analog Stereo", "HDMI / DisplayPort"},
       {"auto", "pipewire/alsa_output.pci-0000_00_1f.3.analog-stereo",
        "pipewire/alsa_output.pci-0000_01_00.1.hdmi-stereo"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> chosen;
    // Running each action reports the device name behind its title, so names and titles can be
    // checked side by side.
    auto menu = player::audioRouteMenu(c.devices, "auto", [&chosen](const std::string& n) { chosen.push_back(n); });
    std::vector<std::string> titles;
    for (auto& a : menu.actions) {
      titles.push_back(a.title);
      a.run();
    }
    EXPECT_EQ(titles, c.titles) << c.what;
    EXPECT_EQ(chosen, c.names) << c.what;
    // One entry is no choice: with the system default alone the result must be false.
    EXPECT_EQ(player::hasAudioChoice(c.devices), c.names.size() > 1) << c.what;
  }
}

namespace {

// Picture in picture that "opens its window" at once (or fails to).
struct FakePip final : player::PictureInPicture {
  // A test sets these two before the step they affect: works decides whether picture in picture is
  // offered, failStart makes the next start report a failure.
  bool works = true;
  bool failStart = false;
  bool on = false;
  std::shared_ptr<PlayerVC> vc;
  bool supported() const override { return works; }
  bool active() const override { return on; }
  void start(const std::shared_ptr<PlayerVC>& v) override {
    // Holds the controller while it floats. The controller hears pipWillStart first and then
    // either pipFailed or pipDidStart, all before start returns. After a failure the reference is
    // dropped and the window was never on.
    vc = v;
    v->pipWillStart();
    if (failStart) {
      v->pipFailed();
      vc.reset();
      return;
    }
    on = true;
    v->pipDidStart();
  }
  void stop() override {
    if (!on) return;
    // The state is cleared before the controller is told, so a call back into stop or active
    // during pipDidStop finds the window already closed. The local pointer keeps the controller
    // alive through that call.
    on = false;
    auto v = std::move(vc);
    v->pipDidStop();
  }
  // The window's restore button.
  bool restore() {
    bool restored = false;
    // The restore comes before stop, so the controller is on screen again when it hears that the
    // window closed. Calling stop alone ends the player instead. Use this only while the window is
    // on, since the pointer is empty otherwise.
    vc->pipRestore([&](bool r) { restored = r; });
    stop();
    return restored;
  }
};

class PipTest : public GestureTest {
 protected:
  FakePip pip;
  void SetUp() override {
    GestureTest::SetUp();
    players.ports().pictureInPicture = &pip;
  }
  void TearDown() override {
    // The port holds a plain pointer to this fixture's member, so it is cleared before the fixture
    // goes away.
    players.ports().pictureInPicture = nullptr;
    GestureTest::TearDown();
  }
};

}  // namespace

// While floating, the player isn't presented but remains the current one, and the engine keeps its
// item and goes on playing. Restoring must carry on with the same controller and position, not
// open the title afresh.
TEST_F(PipTest, StartingLeavesTheScreenAndPlaysOnRestoringBringsItBack) {
  openTitle(600);
  EXPECT_TRUE(vc->extras().pipSupported());
  engine->setTime(42);
  vc->togglePip();
  EXPECT_TRUE(vc->pipActive());
  EXPECT_FALSE(vc->isPresented());       // the full player left the screen...
  EXPECT_EQ(players.current(), vc);    // ...but lives on
  EXPECT_EQ(engine->timeControlStatus(), TimeControl::playing);
  EXPECT_TRUE(engine->currentItem());
  engine->playTo(50, 0.5, env.exec());
  EXPECT_EQ(vc->nowPlaying()->title, "T");

  // Restore: the player is back on screen before the restore is reported,
  // at the same time, and the screen shows its state again.
  screen.lockSymbol.clear();
  // True only if the controller reported success, through the callback, before restore returned.
  EXPECT_TRUE(pip.restore());
  EXPECT_TRUE(vc->isPresented());
  EXPECT_FALSE(vc->pipActive());
  // The symbol was emptied above and the lock not touched since, so this value shows that the
  // restore sent the state to the screen again.
  EXPECT_EQ(screen.lockSymbol, "lock.open.fill");
  EXPECT_DOUBLE_EQ(engine->currentTime(), 50);
  EXPECT_EQ(engine->timeControlStatus(), TimeControl::playing);
  EXPECT_EQ(players.current(), vc);
}

// Closing without a restore ends the player as a normal dismissal would: the engine loses its
// item, the now playing information goes and the position, 80, is saved under the title's id.
TEST_F(PipTest, ClosingTheFloatingWindowEndsThePlayer) {
  openTitle(600);
  engine->setTime(80);
  vc->togglePip();
  ASSERT_FALSE(vc->isPresented());
  pip.stop();  // the window's close button
  EXPECT_FALSE(vc->pipActive());
  EXPECT_FALSE(players.current());
  EXPECT_FALSE(engine->currentItem());
  EXPECT_FALSE(nowPlaying.info);
  EXPECT_EQ(ud().doubleValue("pos-" + vc->item().id), 80);
}

TEST_F(PipTest, FailedStartSaysSoAndKeepsThePlayer) {
  openTitle(600);
  pip.failStart = true;
  vc->togglePip();
  EXPECT_FALSE(vc->pipActive());
  EXPECT_TRUE(vc->isPresented());
  EXPECT_EQ(vc->hudText(), "Picture-in-Picture failed to start");
  // The two waits bracket the message's life: still shown after 1.4 s, gone by 1.6 s.
  wait(1.4);
  EXPECT_TRUE(vc->hudShown());
  wait(0.2);
  EXPECT_FALSE(vc->hudShown());
}

TEST_F(PipTest, EscapeAndTheButtonStopItAndWithoutItThereIsNoButton) {
  openTitle(600);
  vc->togglePip();
  ASSERT_TRUE(pip.on);
  vc->togglePip();  // the button again: stop; not presented, so the player ends
  EXPECT_FALSE(pip.on);
  EXPECT_FALSE(players.current());
  // Changed before the next title opens, so that the new player finds picture in picture
  // unsupported.
  pip.works = false;
  openTitle(600);
  EXPECT_FALSE(vc->extras().pipSupported());
}

TEST_F(PipTest, OpeningAnotherTitleEndsTheFloatingOne) {
  openTitle(600);
  // The first controller and its engine are kept aside, so their state can still be checked once
  // another player has taken over.
  auto first = vc;
  auto* firstEngine = engine;
  firstEngine->setTime(30);
  vc->togglePip();
  ASSERT_TRUE(pip.on);
  auto other = title("Other", 600);
  // Presented directly and not through openTitle, so the fixture's controller and recognizers
  // still belong to the first title.
  players.present(other);
  run();
  EXPECT_FALSE(pip.on);
  EXPECT_FALSE(first->pipActive());
  EXPECT_FALSE(firstEngine->currentItem());  // the floating player was torn down
  // The floating player's position has to be saved when it is replaced, just as when its window is
  // closed.
  EXPECT_EQ(ud().doubleValue("pos-" + first->item().id), 30);
  ASSERT_TRUE(players.current());
  EXPECT_NE(players.current(), first);
  EXPECT_TRUE(players.current()->isPresented());
  EXPECT_EQ(players.current()->item().id, other.id);
}

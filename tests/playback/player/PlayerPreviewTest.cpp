// The scrub preview, the seek bar's drag and hover and the desktop pointer on
// the fake engines and the manual executor: the preview engine is made only
// when a preview first shows and let go again, its seeks are coalesced, and the
// controls follow the pointer.
#include <cmath>

#include "PlayerFixture.h"
#include "PlayerGeometryScreen.h"

using media::TimeControl;
using player::ScrubPhase;
using testsupport::FakeMediaPlayer;

namespace {

class PreviewTest : public testsupport::PlayerTest {
 protected:
  testsupport::GeometryScreen screen;
  std::vector<FakeMediaPlayer*> previewEngines;
  int previewsMade = 0, previewsGone = 0;

  void SetUp() override {
    PlayerTest::SetUp();
    host.screen = &screen;
    players.ports().engines = [this](bool preview) -> std::unique_ptr<media::MediaPlayer> {
      auto p = std::make_unique<FakeMediaPlayer>();
      if (preview) {
        ++previewsMade;
        previewEngines.push_back(p.get());
        p->holdSeeks = true;
      } else {
        engine = p.get();
      }
      return p;
    };
  }
  FakeMediaPlayer* preview() { return previewEngines.empty() ? nullptr : previewEngines.back(); }
  // The screen hands the engine's surface over at once.
  void surfaceUp(PlayerVC& vc) { vc.previewSurfaceReady(); }
};

}  // namespace

TEST_F(PreviewTest, PreviewEngineIsMadeOnFirstUseAndLetGoAfterwards) {
  auto it = title("T", 600);
  auto vc = open(it);
  EXPECT_EQ(previewsMade, 0);  // loading a title makes no preview engine
  vc->seekBarScrub(ScrubPhase::began, 0.5);
  ASSERT_EQ(previewsMade, 1);
  ASSERT_EQ(screen.engines.size(), 1u);
  EXPECT_FALSE(preview()->currentItem());  // no title before the surface can draw it
  surfaceUp(*vc);
  ASSERT_TRUE(preview()->currentItem());
  EXPECT_EQ(preview()->currentItem()->url(), *vc->playURL());
  run();
  ASSERT_EQ(preview()->seeks.size(), 1u);  // the wish made before the title was there
  EXPECT_EQ(preview()->seeks[0].to, 300);
  EXPECT_EQ(preview()->seeks[0].tolBefore, 1.5);
  EXPECT_EQ(preview()->seeks[0].tolAfter, 1.5);
  EXPECT_EQ(engine->timeControlStatus(), TimeControl::playing);
  EXPECT_EQ(preview()->playCalls, 0);  // the preview never plays

  vc->seekBarScrub(ScrubPhase::ended, 0.5);
  EXPECT_FALSE(screen.previewShown());
  // Another drag soon after uses the same engine.
  wait(5);
  vc->showControls(false);
  vc->seekBarScrub(ScrubPhase::began, 0.2);
  vc->seekBarScrub(ScrubPhase::cancelled, 0.2);
  EXPECT_EQ(previewsMade, 1);
  // A while without previews lets it go (the screen first drops its surface).
  wait(player::ScrubPreview::kIdleRelease + 1);
  run();
  EXPECT_EQ(screen.engines.back(), nullptr);
  EXPECT_FALSE(vc->preview().engine());
  // The next preview makes a fresh one.
  vc->showControls(false);
  vc->seekBarScrub(ScrubPhase::began, 0.3);
  EXPECT_EQ(previewsMade, 2);
  // Teardown lets it go at once.
  host.dismiss(*vc);
  EXPECT_FALSE(vc->preview().engine());
}

TEST_F(PreviewTest, PreviewShowsOnlyWhereItFits) {
  struct Case {
    const char* name;
    double width;
    bool controls;
    double duration;
    bool shown;
  } cases[] = {
      {"wide screen", 1280, true, 600, true},
      {"301 points", 301, true, 600, true},
      {"300 points", 300, true, 600, false},
      {"controls hidden", 1280, false, 600, false},
      {"no duration", 1280, true, 0, false},
  };
  for (const auto& c : cases) {
    screen.geo.width = c.width;
    screen.previews.clear();
    auto vc = open(title("T", c.duration));
    engine->setDuration(NAN);
    vc->setControlsVisibleField(c.controls);
    EXPECT_EQ(vc->showPreview(100), c.shown) << c.name;
    EXPECT_EQ(screen.previewShown(), c.shown) << c.name;
    host.dismiss(*vc);
  }
  // Dragging where no preview fits shows the time and the duration instead.
  screen.geo.width = 300;
  auto vc = open(title("T", 1590));
  vc->seekBarScrub(ScrubPhase::began, 100.0 / 1590);
  EXPECT_EQ(vc->hudText(), "1:40 / 26:30");
  EXPECT_FALSE(vc->hidePending());  // the controls stay while dragging
}

TEST_F(PreviewTest, PreviewBoxStaysClearOfTheEdges) {
  auto vc = open(title("T", 600));
  struct Case {
    double fraction, x;
  } cases[] = {{0, 128}, {0.5, 640}, {1, 1280 - 128}};
  for (const auto& c : cases) {
    vc->seekBarScrub(ScrubPhase::began, c.fraction);
    ASSERT_TRUE(screen.previewShown());
    EXPECT_DOUBLE_EQ(screen.previews.back().x, c.x) << c.fraction;
    vc->seekBarScrub(ScrubPhase::cancelled, c.fraction);
  }
  vc->seekBarScrub(ScrubPhase::began, 0.5);
  EXPECT_EQ(screen.previews.back().time, "5:00");
}

TEST_F(PreviewTest, ManyPositionsDuringOneSeekLeadToOneMoreSeekToTheLast) {
  auto vc = open(title("T", 1000));
  vc->seekBarScrub(ScrubPhase::began, 0.1);
  surfaceUp(*vc);
  run();
  auto* p = preview();
  ASSERT_EQ(p->seeks.size(), 1u);
  for (int i = 2; i <= 11; ++i) vc->seekBarScrub(ScrubPhase::moved, i / 100.0);
  run();
  EXPECT_EQ(p->seeks.size(), 1u);  // still one in flight
  p->releaseSeeks();
  run();
  ASSERT_EQ(p->seeks.size(), 2u);
  EXPECT_DOUBLE_EQ(p->seeks[1].to, 110);
  p->releaseSeeks(false);  // interrupted counts as done
  run();
  EXPECT_EQ(p->seeks.size(), 2u);
  EXPECT_FALSE(vc->preview().seeking());
  vc->seekBarScrub(ScrubPhase::moved, 0.5);
  run();
  EXPECT_EQ(p->seeks.size(), 3u);
}

TEST_F(PreviewTest, HidingDuringASeekAbandonsIt) {
  auto vc = open(title("T", 1000));
  vc->seekBarScrub(ScrubPhase::began, 0.1);
  surfaceUp(*vc);
  run();
  auto* p = preview();
  vc->seekBarScrub(ScrubPhase::moved, 0.2);  // pending behind the first
  vc->seekBarScrub(ScrubPhase::cancelled, 0.2);
  EXPECT_FALSE(screen.previewShown());
  vc->showControls(false);
  vc->seekBarScrub(ScrubPhase::began, 0.3);  // a fresh seek at once
  run();
  ASSERT_EQ(p->seeks.size(), 2u);
  EXPECT_DOUBLE_EQ(p->seeks[1].to, 300);
  // The old seek lands: nothing follows from it (its pending wish is gone).
  p->releaseSeeks();
  run();
  EXPECT_EQ(p->seeks.size(), 2u);
}

TEST_F(PreviewTest, ReleasingTheSeekBarSeeksOnceAndQuietsTheHoverThere) {
  auto vc = open(title("T", 1000));
  engine->setTime(10);
  engine->seeks.clear();
  vc->seekBarScrub(ScrubPhase::began, 0.2);
  vc->seekBarScrub(ScrubPhase::moved, 0.4);
  EXPECT_TRUE(engine->seeks.empty());  // nothing is seeked while dragging
  vc->seekBarScrub(ScrubPhase::ended, 0.45);
  ASSERT_EQ(engine->seeks.size(), 1u);
  EXPECT_DOUBLE_EQ(engine->seeks[0].to, 450);
  EXPECT_FALSE(screen.previewShown());
  double quiet = 10 + 0.45 * 1228;
  EXPECT_DOUBLE_EQ(*vc->hoverGate().quietAt, quiet);
  screen.previews.clear();
  vc->seekBarHover(true, quiet + 10);
  EXPECT_TRUE(screen.previews.empty());
  vc->seekBarHover(true, quiet + 30);
  EXPECT_TRUE(screen.previewShown());
  EXPECT_FALSE(vc->hoverGate().quietAt);
  EXPECT_FALSE(vc->hidePending());  // the controls stay while the pointer is on the bar
  vc->seekBarHover(false, 0);
  EXPECT_FALSE(screen.previewShown());
  EXPECT_TRUE(vc->hidePending());

  // A cancelled drag does not seek and puts the bar back.
  engine->seeks.clear();
  vc->seekBarScrub(ScrubPhase::began, 0.9);
  vc->seekBarScrub(ScrubPhase::cancelled, 0.9);
  EXPECT_TRUE(engine->seeks.empty());
  EXPECT_FALSE(vc->scrubbing());
}

TEST_F(PreviewTest, PointerKeepsTheControlsUpOverTheBarsAndHidesOverThePicture) {
  auto vc = open(title("T", 600));
  ASSERT_EQ(engine->timeControlStatus(), TimeControl::playing);
  vc->pointerMoved(true, {600, 680});  // over the bottom bar
  EXPECT_TRUE(vc->pointerOverBars());
  wait(10);
  EXPECT_TRUE(vc->controlsVisible());
  vc->pointerMoved(true, {600.5, 680.5});  // jitter is dropped
  vc->pointerMoved(true, {600, 300});  // over the picture
  EXPECT_FALSE(vc->pointerOverBars());
  wait(2.9);
  EXPECT_TRUE(vc->controlsVisible());
  wait(0.2);
  EXPECT_FALSE(vc->controlsVisible());
  EXPECT_EQ(screen.pointerHides, 1);  // hidden until it moves
  // A move shows them again, without a hide pending while over a bar.
  vc->pointerMoved(true, {600, 20});
  EXPECT_TRUE(vc->controlsVisible());
  EXPECT_TRUE(vc->pointerOverBars());
  EXPECT_FALSE(vc->hidePending());
  // Leaving the player: the hide is scheduled; the pointer is not hidden then.
  vc->pointerMoved(false, {});
  EXPECT_FALSE(vc->pointerInside());
  wait(3.1);
  EXPECT_FALSE(vc->controlsVisible());
  EXPECT_EQ(screen.pointerHides, 1);
  // With the application in the background the pointer is left alone.
  screen.active = false;
  vc->pointerMoved(true, {500, 300});
  wait(3.1);
  EXPECT_FALSE(vc->controlsVisible());
  EXPECT_EQ(screen.pointerHides, 1);
}

TEST_F(PreviewTest, ScrollingChangesTheVolumeInWholeSteps) {
  auto vc = open(title("T", 600));
  engine->setVolume(0.5f);
  struct Step {
    bool began;
    double dy;
    float volume;
  } steps[] = {
      {true, 0, 0.5f},     {false, -20, 0.5f},  // less than a step: nothing yet
      {false, -10, 0.55f},                      // completes it
      {false, -95, 0.70f},                      // three more, 5 points left over
      {true, 0, 0.70f},    {false, -25, 0.70f}, // a new scroll starts from zero
      {false, 60, 0.65f},                       // back down: 35 points, one step
      {false, 600, 0.0f},                       // far down: clamped
  };
  int i = 0;
  for (const auto& s : steps) {
    vc->scrolled(s.began, s.dy);
    EXPECT_NEAR(engine->volume(), s.volume, 1e-5) << "step " << i;
    ++i;
  }
}

// Time text, episode numbers and the views' plain geometry.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "playback/player/PlayerText.h"
#include "playback/player/ViewGeometry.h"

// Fractions are cut, not rounded, so 59.9 gives 0:59. NaN, negatives and both infinities give
// 0:00, while huge finite values stop at 999999:59:59. 9.3e18 lies just above the 64-bit signed
// maximum, about 9.22e18.
TEST(FmtTime, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {-1, "0:00"}, {NAN, "0:00"}, {inf, "0:00"}, {-inf, "0:00"}, {-0.0, "0:00"}, {0, "0:00"},
      {0.99, "0:00"}, {59.9, "0:59"}, {61, "1:01"}, {3599.9, "59:59"}, {3600, "1:00:00"},
      {36000 + 62, "10:01:02"}, {1e300, "999999:59:59"}, {9.3e18, "999999:59:59"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmtTime(c.in), c.out) << c.in;
}

// The number and its marker are cut out and the ends trimmed, but inner spaces stay, hence the
// double space in "Show  final". When no marker matches, a number at the end counts: in "S01E05"
// the E follows a digit, so only 05 is taken and "Show S01E" remains.
TEST(Episode, Table) {
  struct Case {
    const char* title;
    std::optional<player::EpisodeKey> key;
  } cases[] = {
      {"Show 第12集", player::EpisodeKey{"Show", 12}},
      {"Show 第 3 话", player::EpisodeKey{"Show", 3}},
      {"Show第5期 (HD)", player::EpisodeKey{"Show (HD)", 5}},
      {"Show EP 3", player::EpisodeKey{"Show", 3}},
      {"Show ep12 final", player::EpisodeKey{"Show  final", 12}},
      {"Show E05", player::EpisodeKey{"Show", 5}},
      {"Show S01E05", player::EpisodeKey{"Show S01E", 5}},
      {"Season 2 第3集 xx", player::EpisodeKey{"Season 2  xx", 3}},
      {"第7集", player::EpisodeKey{"", 7}},
      {"名字E05", player::EpisodeKey{"名字E", 5}},  // E stands inside a word
      {"Show 12 ", player::EpisodeKey{"Show", 12}},
      {"No digits", std::nullopt},
      {"Show 99999999999999999999", std::nullopt},       // does not fit
      {"第１２集", std::nullopt},                          // full-width digits do not parse
      {"Show E99999999999999999999 7", player::EpisodeKey{"Show E99999999999999999999", 7}},
      {"E5x 4", player::EpisodeKey{"E5x", 4}},            // no boundary after E5
      {"Show 3 4", player::EpisodeKey{"Show 3", 4}},
  };
  for (const auto& c : cases) EXPECT_EQ(player::episode(c.title), c.key) << c.title;
}

TEST(ViewGeometry, ScrubTrackAndFractions) {
  EXPECT_DOUBLE_EQ(player::scrubTrack(120, 40).width, 100);
  EXPECT_DOUBLE_EQ(player::scrubTrack(120, 40).y, 18);
  EXPECT_DOUBLE_EQ(player::scrubTrack(20, 40).width, 1);  // narrow bars keep a 1-point track
  // The track starts at 10 and is 100 wide here, so 0.5 lands on 10 + 50 = 60. NaN goes to the
  // left end and 2.0 is held at the right end, 110.
  EXPECT_DOUBLE_EQ(player::scrubX(NAN, 120), 10);
  EXPECT_DOUBLE_EQ(player::scrubX(2.0, 120), 110);
  EXPECT_DOUBLE_EQ(player::scrubX(0.5, 120), 60);
  // The way back clamps too: 0 lies left of the track and 170 beyond its end at 110.
  EXPECT_DOUBLE_EQ(player::scrubFraction(0, 120), 0);
  EXPECT_DOUBLE_EQ(player::scrubFraction(170, 120), 1);
  EXPECT_DOUBLE_EQ(player::scrubValue(NAN), 0);
  EXPECT_DOUBLE_EQ(player::scrubValue(-3), 0);
}

TEST(ViewGeometry, DoubleClick) {
  // Each axis has its own limit of 12, so (12, 12) passes although the diagonal is about 17. A
  // second click dated before the first never pairs.
  struct Case {
    double dt, dx, dy;
    bool dbl;
  } cases[] = {{0.3, 12, 12, true}, {0.4, 0, 0, false}, {0.3, 12.5, 0, false},
               {0.3, 0, -12.5, false}, {-0.1, 0, 0, false}, {0.35, -12, 0, true}};
  for (const auto& c : cases) {
    player::DoubleClickDetector d;
    EXPECT_FALSE(d.click(10, {100, 100}));
    EXPECT_EQ(d.click(10 + c.dt, {100 + c.dx, 100 + c.dy}), c.dbl) << c.dt << " " << c.dx << " " << c.dy;
  }
  player::DoubleClickDetector d;
  d.click(1, {0, 0});
  EXPECT_TRUE(d.click(1.1, {0, 0}));
  EXPECT_FALSE(d.click(1.2, {0, 0}));  // a third click starts a new pair
  EXPECT_TRUE(d.click(1.3, {0, 0}));
}

TEST(ViewGeometry, SubtitleCenterStaysInside) {
  // The centre would be (50, 50), but a box 10 high must stop 5 above the bottom edge, giving 45.
  auto c = player::subtitleCenter({0.5, 1.0}, {0, 0, 100, 50}, {40, 10});
  EXPECT_EQ(c, (player::PointF{50, 45}));
  c = player::subtitleCenter({0, 0}, {10, 10, 100, 50}, {40, 10});
  EXPECT_EQ(c, (player::PointF{30, 15}));
  c = player::subtitleCenter({0.9, 0.1}, {0, 0, 100, 50}, {400, 100});  // larger than r
  EXPECT_EQ(c, (player::PointF{50, 25}));
  player::ScrubHoverGate g;
  // With quietAt unset the gate is never quiet, whatever the position.
  EXPECT_FALSE(g.quiet(5));
  g.quietAt = 100;
  EXPECT_TRUE(g.quiet(124));
  EXPECT_FALSE(g.quiet(124.5));
}

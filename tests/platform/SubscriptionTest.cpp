// The one subscription handle: how an observation ends, for each kind of
// source that hands one out.
#include "platform/Subscription.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/NotificationCenter.h"
#include "platform/Published.h"
#include "support/TestEnv.h"

namespace {

// Each row ends a live handle its own way. Both handles must then be empty, and the end action
// must have run once in total.
TEST(Subscription, EndsExactlyOnceWhicheverWayItEnds) {
  struct Case {
    const char* name;
    void (*end)(plat::Subscription& s, plat::Subscription& other);
  };
  const Case cases[] = {
      {"reset twice", [](plat::Subscription& s, plat::Subscription&) { s.reset(); s.reset(); }},
      {"cancel then reset", [](plat::Subscription& s, plat::Subscription&) { s.cancel(); s.reset(); }},
      {"assigned over", [](plat::Subscription& s, plat::Subscription&) { s = plat::Subscription(); }},
      {"moved away then the new owner ends",
       [](plat::Subscription& s, plat::Subscription& other) {
         other = std::move(s);
         s.reset();  // the moved-from handle holds nothing
         other.reset();
       }},
      {"self move", [](plat::Subscription& s, plat::Subscription&) {
         auto& same = s;
         // The reference makes source and target the same object. If the assignment dropped the
         // end action without running it, the count would stay 0.
         s = std::move(same);
         s.reset();
       }},
  };
  for (const auto& c : cases) {
    int ended = 0;
    {
      plat::Subscription s([&] { ++ended; });
      plat::Subscription other;
      EXPECT_TRUE(s) << c.name;
      c.end(s, other);
      EXPECT_FALSE(s) << c.name;
      EXPECT_FALSE(other) << c.name;
    }
    // Read after the block closes, so an end action run again by either destructor would show up
    // as 2.
    EXPECT_EQ(ended, 1) << c.name;
  }
  plat::Subscription empty;
  EXPECT_FALSE(empty);
  empty.reset();  // nothing to end
}

TEST(Subscription, EndsNotificationAndValueObservationsAndOutlivesTheirSources) {
  testsupport::TestEnv env;
  int notes = 0, values = 0;
  auto center = std::make_unique<plat::NotificationCenter>();
  auto value = std::make_unique<plat::Published<int>>(1);
  plat::Subscription note = center->observe("n", [&](const nlohmann::json&) { ++notes; });
  plat::Subscription watch = value->subscribe([&](const int&) { ++values; });
  EXPECT_EQ(values, 1);  // the current value at once

  center->post("n");
  value->set(2);
  env.exec().runPending();
  EXPECT_EQ(notes, 1);
  EXPECT_EQ(values, 2);

  note.reset();
  watch.reset();
  center->post("n");
  value->set(3);
  // Running the queue again gives the unchanged counts their meaning: a delivery still waiting for
  // an ended observer would be counted here.
  env.exec().runPending();
  EXPECT_EQ(notes, 1);
  EXPECT_EQ(values, 2);

  // Handles that outlive their source end harmlessly.
  note = center->observe("n", [&](const nlohmann::json&) { ++notes; });
  watch = value->subscribe([&](const int&) { ++values; });
  // The sources go first, so the two resets below act on handles whose source no longer exists.
  center.reset();
  value.reset();
  note.reset();
  watch.reset();
  EXPECT_EQ(notes, 1);
  // One call from the first subscribe, one from set(2) and one from the second subscribe; set(3)
  // came while nobody was watching.
  EXPECT_EQ(values, 3);
}

}  // namespace

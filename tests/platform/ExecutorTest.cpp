/*
 * Checks main-thread machinery: a manual executor with a virtual clock, notifications queued to
 * the main thread, and a value holder that hands its current value to new subscribers. The test
 * thread plays the main thread, so queued work runs when the test drives the executor. This lets
 * the tests assert what has not run yet as well as what has.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/Executor.h"
#include "platform/NotificationCenter.h"
#include "platform/Published.h"
#include "TestEnv.h"

using namespace std::chrono_literals;
using plat::Millis;

TEST(ManualExecutor, TimersRunInDueOrderAtTheirVirtualTime) {
  plat::ManualExecutor ex;
  std::vector<std::pair<int, long>> fired;
  // Captures the tag by value, because the local parameter is gone when the task runs; the time
  // recorded is the virtual one seen inside the task.
  auto at = [&](int tag) { return [&, tag] { fired.emplace_back(tag, (long)ex.elapsed().count()); }; };
  ex.postAfter(300ms, at(3));
  ex.postAfter(100ms, at(1));
  ex.postAfter(200ms, at(2));
  ex.post(at(0));
  // Reaches the posted task (0 ms) and the 100 ms timer. The timer must see 100, its due time, not
  // 150, where the advance ends.
  ex.advance(150ms);
  EXPECT_EQ(fired, (std::vector<std::pair<int, long>>{{0, 0}, {1, 100}}));
  EXPECT_EQ(ex.elapsed(), 150ms);
  ex.advance(1000ms);
  EXPECT_EQ(fired.size(), 4u);
  EXPECT_EQ(fired[2], std::make_pair(2, 200L));
  EXPECT_EQ(fired[3], std::make_pair(3, 300L));
  EXPECT_EQ(ex.elapsed(), 1150ms);
}

TEST(ManualExecutor, CancelledTimerNeverRunsAndTimersMayChain) {
  plat::ManualExecutor ex;
  int runs = 0;
  auto id = ex.postAfter(50ms, [&] { ++runs; });
  ex.cancel(id);
  // A timer that re-arms itself, as throttles and retries do.
  std::function<void()> tick = [&] {
    ++runs;
    if (runs < 3) ex.postAfter(10ms, tick);
  };
  ex.postAfter(10ms, tick);
  ex.advance(100ms);
  // The ticks run at 10, 20 and 30 ms; a fourth run would be the cancelled timer.
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(ex.pendingTimers(), 0u);
}

TEST(ManualExecutor, RunUntilJumpsToTimersAndStopsAtTheLimit) {
  plat::ManualExecutor ex;
  bool done = false;
  ex.postAfter(5000ms, [&] { done = true; });
  EXPECT_FALSE(ex.runUntil([&] { return done; }, 1000ms));
  // Starts from 1000 ms and stops at 5000, when the condition holds, not at its 11000 ms limit.
  EXPECT_TRUE(ex.runUntil([&] { return done; }, 10000ms));
  EXPECT_EQ(ex.elapsed(), 5000ms);
}

TEST(ManualExecutor, TasksPostedFromOtherThreadsRunOnTheMainThread) {
  plat::ManualExecutor ex;
  std::atomic<int> onMain{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) ex.post([&] { onMain += ex.isMainThread() ? 1 : 0; });
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(ex.waitUntil([&] { return onMain == 200; }));
}

TEST(NotificationCenter, DeliversOnMainAndStopsWhenTheTokenGoes) {
  testsupport::TestEnv env;
  plat::NotificationCenter center;
  std::vector<std::string> seen;
  auto token = center.observe("A", [&](const nlohmann::json& info) { seen.push_back(info.dump()); });
  auto other = center.observe("B", [&](const nlohmann::json&) { seen.push_back("B"); });
  std::thread([&] { center.post("A", {{"x", 1}}); }).join();
  EXPECT_TRUE(seen.empty());  // not before the main thread runs it
  env.exec().runPending();
  EXPECT_EQ(seen, std::vector<std::string>{"{\"x\":1}"});
  center.post("A");
  token.reset();  // removed before its turn: skipped
  env.exec().runPending();
  EXPECT_EQ(seen.size(), 1u);
}

TEST(Published, NewSubscriberGetsCurrentValueAndCancelStopsDelivery) {
  plat::Published<int> value(7);
  std::vector<int> a, b;
  auto sa = value.subscribe([&](const int& v) { a.push_back(v); });
  value.set(8);
  {
    auto sb = value.subscribe([&](const int& v) { b.push_back(v); });
    value.set(9);
  }
  // The inner subscription ended with its scope, so b misses 10.
  value.set(10);
  sa.cancel();
  value.set(11);
  EXPECT_EQ(a, (std::vector<int>{7, 8, 9, 10}));
  EXPECT_EQ(b, (std::vector<int>{8, 9}));
}

// The background-jobs pool: bounded threads, order, stop and its edge cases.
#include "platform/BackgroundJobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "support/TestEnv.h"

namespace {

// A gate the test opens; jobs wait on it (or on the pool's stop).
struct Gate {
  std::mutex mu;
  std::condition_variable_any cv;
  bool open = false;
  int waiting = 0;
  void pass(std::stop_token stop) {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, stop, [&] { return open; });
  }
  void waitForWaiting(int n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return waiting >= n; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(BackgroundJobs, ThreadsStayWithinTheLimitAndJobsWaitTheirTurn) {
  struct Case {
    std::size_t limit;
    int jobs;
    std::size_t expectThreads;
  };
  for (auto c : {Case{0, 3, 1}, Case{1, 3, 1}, Case{2, 2, 2}, Case{4, 2, 2}, Case{3, 7, 3}}) {
    SCOPED_TRACE(c.limit);
    Gate gate;
    std::atomic<int> ran{0};
    plat::BackgroundJobs pool("test", c.limit);
    for (int i = 0; i < c.jobs; ++i)
      ASSERT_TRUE(pool.post([&, stop = pool.stopToken()] {
        gate.pass(stop);
        ++ran;
      }));
    gate.waitForWaiting(static_cast<int>(c.expectThreads));
    EXPECT_EQ(pool.threadCount(), c.expectThreads);
    EXPECT_EQ(pool.maxThreads(), std::max<std::size_t>(c.limit, 1));
    gate.release();
    pool.stop();
    // Jobs past the ones running when the gate opened may have been dropped by
    // the stop; every job that started finished.
    EXPECT_GE(ran.load(), static_cast<int>(c.expectThreads));
    EXPECT_LE(ran.load(), c.jobs);
  }
}

TEST(BackgroundJobs, OneThreadRunsJobsInPostOrderAndSurvivesAThrowingJob) {
  testsupport::TestEnv env;  // the failure is logged in the store's folder
  std::vector<int> order;
  std::mutex mu;
  std::atomic<int> done{0};
  {
    plat::BackgroundJobs pool("test", 1);
    for (int i = 0; i < 5; ++i)
      pool.post([&, i] {
        {
          std::lock_guard lock(mu);
          order.push_back(i);
        }
        ++done;
        if (i == 1) throw std::runtime_error("boom");
      });
    while (done.load() < 5) std::this_thread::yield();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(BackgroundJobs, StopFiresTheTokenJoinsRunningJobsAndRefusesNewOnes) {
  Gate gate;
  std::atomic<bool> sawStop{false};
  std::atomic<int> later{0};
  plat::BackgroundJobs pool("test", 1);
  pool.post([&, stop = pool.stopToken()] {
    gate.pass(stop);  // only the stop lets it go
    sawStop = stop.stop_requested();
  });
  pool.post([&] { ++later; });  // waits behind the first: dropped by the stop
  gate.waitForWaiting(1);
  EXPECT_EQ(pool.waiting(), 1u);
  pool.stop();
  EXPECT_TRUE(sawStop);
  EXPECT_EQ(later.load(), 0);
  EXPECT_EQ(pool.threadCount(), 0u);
  EXPECT_FALSE(pool.post([&] { ++later; }));
  EXPECT_FALSE(pool.post(nullptr));
  pool.stop();  // again: nothing
  EXPECT_EQ(later.load(), 0);
}

}  // namespace

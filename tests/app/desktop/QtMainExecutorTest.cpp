#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "app/desktop/QtMainExecutor.h"

using namespace std::chrono_literals;

namespace {
// Spins the event loop until pred() holds or the limit passes (by default a
// minute: a hang).
bool spin(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < deadline)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return pred();
}
// The application object the executor runs on, for one test.
struct QtApp {
  int argc = 1;
  char arg0[5] = "test";
  char* argv[2] = {arg0, nullptr};
  QCoreApplication app{argc, argv};
};
}  // namespace

TEST(QtMainExecutor, RunsPostsInOrderOnTheMainThreadAndHonoursCancel) {
  QtApp qt;
  QtMainExecutor ex;

  std::vector<int> order;
  std::atomic<bool> allOnMain{true};
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i)
      ex.post([&, i] {
        order.push_back(i);
        if (!ex.isMainThread()) allOnMain = false;
      });
  });
  worker.join();
  ASSERT_TRUE(spin([&] { return order.size() == 100; }));
  EXPECT_TRUE(allOnMain);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);

  bool fired = false, cancelled = false, cancelledFromWorker = false;
  ex.postAfter(20ms, [&] { fired = true; });
  auto id = ex.postAfter(10ms, [&] { cancelled = true; });
  ex.cancel(id);
  std::thread([&] {
    auto wid = ex.postAfter(5ms, [&] { cancelledFromWorker = true; });
    ex.cancel(wid);  // before it was even armed on the main thread
  }).join();
  EXPECT_TRUE(ex.isMainThread());
  ASSERT_TRUE(spin([&] { return fired; }));
  spin([] { return false; }, 100ms);  // give the cancelled ones every chance to run
  EXPECT_FALSE(cancelled);
  EXPECT_FALSE(cancelledFromWorker);
}

// A delayed task never runs before its delay has passed, whatever fraction of
// a millisecond the clock stands at, posted from the main thread or another.
TEST(QtMainExecutor, DelayedTasksRunAtOrAfterTheirDelay) {
  QtApp qt;
  QtMainExecutor ex;
  using std::chrono::steady_clock;
  struct Case {
    plat::Millis delay;
    bool fromWorker;
  } cases[] = {{0ms, false}, {1ms, false}, {7ms, false}, {30ms, false}, {1ms, true}, {30ms, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.delay.count()) + " ms" + (c.fromWorker ? " from a worker" : ""));
    std::atomic<bool> ran{false};
    std::chrono::nanoseconds early{0};
    auto post = [&] {
      const auto due = steady_clock::now() + c.delay;
      ex.postAfter(c.delay, [&, due] {
        early = std::max(std::chrono::nanoseconds(0), due - steady_clock::now());
        ran = true;
      });
    };
    if (c.fromWorker)
      std::thread(post).join();
    else
      post();
    ASSERT_TRUE(spin([&] { return ran.load(); }));
    EXPECT_EQ(early.count(), 0) << "ran this many ns before its delay";
  }
}

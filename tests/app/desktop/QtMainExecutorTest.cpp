#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <thread>
#include <vector>

#include "app/desktop/QtMainExecutor.h"

using namespace std::chrono_literals;

namespace {
// Spins the event loop until pred() holds or the limit passes.
bool spin(const std::function<bool()>& pred, std::chrono::milliseconds limit = 2s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < deadline)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return pred();
}
}  // namespace

TEST(QtMainExecutor, RunsPostsInOrderOnTheMainThreadAndHonoursCancel) {
  int argc = 1;
  char arg0[] = "test";
  char* argv[] = {arg0};
  QCoreApplication app(argc, argv);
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

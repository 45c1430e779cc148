#include "platform/ChildProcess.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

using namespace std::chrono_literals;

// An end of output does not mean the child has ended (a line past the limit
// reads as one too): the bounded wait reaps a child that ends and kills one
// that does not, so its caller never hangs.
TEST(ChildProcess, BoundedWaitReapsOrKills) {
  auto ended = plat::ChildProcess::spawn({"sh", "-c", "exit 3"});
  EXPECT_EQ(ended->waitOrKill(10s), 3);

  auto stuck = plat::ChildProcess::spawn({"sleep", "1000"});
  EXPECT_EQ(stuck->waitOrKill(20ms), 128 + SIGKILL);
  EXPECT_EQ(stuck->wait(), 128 + SIGKILL);  // reaped once, the status kept
}

}  // namespace

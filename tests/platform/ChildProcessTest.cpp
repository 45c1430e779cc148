#include "platform/ChildProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <set>
#include <string>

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

// A child keeps its three pipes and nothing else of the parent, even a
// descriptor some other part of the process opened without close-on-exec.
TEST(ChildProcess, ChildGetsOnlyItsThreePipes) {
  const int file = ::open("/dev/null", O_RDONLY);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(sock, 0);
  // The shell lists its own descriptors ("ls" runs as its child and lists the
  // shell's, not its own directory handle).
  auto child = plat::ChildProcess::spawn({"sh", "-c", "ls /proc/$$/fd"});
  std::set<std::string> fds;
  std::string line;
  while (child->readLine(line, 10s) == plat::ChildProcess::Read::line) fds.insert(line);
  EXPECT_EQ(child->wait(), 0) << child->errorTail();
  ::close(file);
  ::close(sock);
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
}

}  // namespace

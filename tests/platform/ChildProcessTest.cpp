#include "platform/ChildProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <set>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

std::string readName(plat::ChildProcess::Read r) {
  using Read = plat::ChildProcess::Read;
  switch (r) {
    case Read::line: return "line";
    case Read::eof: return "eof";
    case Read::timeout: return "timeout";
    case Read::cancelled: return "cancelled";
    case Read::tooLong: return "tooLong";
  }
  return "?";
}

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

// A wait for the next line ends at its deadline or after it, never before,
// whatever fraction of a millisecond the deadline holds, and reports the bound
// that ended it: a line, the end of output, or the deadline. Output that came
// by the deadline counts even when the reader looks only after it.
TEST(ChildProcess, ReadLineEndsAtItsDeadlineAndSaysWhy) {
  using Read = plat::ChildProcess::Read;
  using std::chrono::steady_clock;
  struct Case {
    const char* name;
    const char* script;
    steady_clock::duration deadlineIn;
    Read expected;
    std::string line = {};
    bool afterTheChildEnds = false;  // the reader starts once the child has ended
  } cases[] = {
      {"silent, deadline now", "exec sleep 60", 0us, Read::timeout},
      {"silent, a third of a millisecond", "exec sleep 60", 300us, Read::timeout},
      {"silent, 1.7 ms", "exec sleep 60", 1700us, Read::timeout},
      {"silent, 20.4 ms", "exec sleep 60", 20400us, Read::timeout},
      {"bytes without a line end", "while printf x; do sleep 0.01; done", 50500us, Read::timeout},
      {"a line in time", "echo hi; exec sleep 60", 60s, Read::line, "hi"},
      {"a line written before a deadline already past", "echo early", -1s, Read::line, "early", true},
      {"the end of output", "exit 0", 60s, Read::eof},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = plat::ChildProcess::spawn({"sh", "-c", c.script});
    if (c.afterTheChildEnds) child->wait();
    const auto deadline = steady_clock::now() + c.deadlineIn;
    std::string line;
    const Read r = child->readLine(line, deadline);
    if (r == Read::timeout) {
      const std::chrono::nanoseconds late = steady_clock::now() - deadline;
      EXPECT_GE(late.count(), 0) << "a time-out before the deadline (ns)";
    }
    EXPECT_EQ(readName(r), readName(c.expected));
    if (c.expected == Read::line) {
      EXPECT_EQ(line, c.line);
    }
  }
}

// A cancel ends a wait whose deadline is far off, and is reported as such.
TEST(ChildProcess, CancelEndsAWaitAsCancelled) {
  auto child = plat::ChildProcess::spawn({"sh", "-c", "exec sleep 60"});
  std::atomic<bool> cancel{false};
  std::thread canceller([&] { cancel = true; });
  std::string line;
  EXPECT_EQ(readName(child->readLine(line, std::chrono::steady_clock::now() + 600s, &cancel)), "cancelled");
  canceller.join();
}

}  // namespace

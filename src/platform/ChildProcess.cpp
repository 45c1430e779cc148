// The child spawned on pipes, input written, output read by lines within a time limit, reaping.
#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <system_error>

#include "platform/Deadline.h"

// Runs a child program over three pipes: spawn() makes the pipes and the object, write() and
// closeInput() feed the child, and kill(), wait() or waitOrKill() end and reap it. readLine()
// gathers raw output in buf_ and cuts lines off its front, emptying standard error on the side so
// that a talkative child does not stall on a full pipe. Once reaped_ is set the kernel may give
// the pid to another process, so no signal is sent to it after that.
extern char** environ;

namespace plat {

namespace {
// The descriptor becomes -1 so that a second call does not close a number the process has reused
// since.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}
}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "no program");
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  if (pipe2(out, O_CLOEXEC) != 0) {
    // Saved first, because the close() calls may overwrite errno.
    int e = errno;
    ::close(in[0]), ::close(in[1]);
    throw std::system_error(e, std::generic_category(), "pipe");
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    throw std::system_error(e, std::generic_category(), "pipe");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 leaves close-on-exec off on the copy, so 0, 1 and 2 survive the exec while the pipe's own
  // descriptors do not.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // Nothing else of this process reaches the child, whatever some library
  // opened without close-on-exec (a listening socket, a file).
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // The child must not die of the parent's ignored/blocked signals either.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  // The pointers refer to argv's own strings, which outlive the spawn call; the array must end in
  // a null pointer.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The child's ends are closed here by now: a write end kept open in the parent would hold back
  // end of file in readLine(). posix_spawnp returns its error number, hence rc and not errno.
  if (rc != 0) {
    ::close(in[1]), ::close(out[0]), ::close(err[0]);
    throw std::system_error(rc, std::generic_category(), "cannot start " + argv[0]);
  }
  std::unique_ptr<ChildProcess> p(new ChildProcess());
  p->pid_ = pid;
  p->in_ = in[1];
  p->out_ = out[0];
  p->errFd_ = err[0];
  // Both output pipes are non-blocking, so drainErr() can read until nothing is left. The input
  // pipe stays blocking: write() waits while it is full.
  fcntl(p->errFd_, F_SETFL, fcntl(p->errFd_, F_GETFL) | O_NONBLOCK);
  fcntl(p->out_, F_SETFL, fcntl(p->out_, F_GETFL) | O_NONBLOCK);
  return p;
}

ChildProcess::~ChildProcess() {
  kill();
  closeFd(in_);
  closeFd(out_);
  closeFd(errFd_);
}

bool ChildProcess::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (in_ < 0) return false;
    // MSG_NOSIGNAL is for sockets; a pipe whose reader is gone raises SIGPIPE,
    // so the signal is blocked around the write on this thread.
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    ssize_t n = ::write(in_, bytes.data(), bytes.size());
    int e = errno;
    if (n < 0 && e == EPIPE) {
      // The signal is still pending on this thread and would be delivered as soon as the old mask
      // returns. The zero timeout makes this return at once.
      struct timespec zero {};
      sigtimedwait(&pipeSet, nullptr, &zero);  // drop the pending SIGPIPE
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (n < 0) {
      if (e == EINTR) continue;
      return false;
    }
    // A pipe may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

void ChildProcess::closeInput() { closeFd(in_); }

void ChildProcess::drainErr() {
  char tmp[4096];
  for (;;) {
    ssize_t n = ::read(errFd_, tmp, sizeof tmp);
    if (n > 0) {
      err_.append(tmp, std::size_t(n));
      // Keeps the newest bytes: with 4000 held and 1000 read, the first 904 of 5000 go.
      if (err_.size() > kErrTail) err_.erase(0, err_.size() - kErrTail);
      continue;
    }
    if (n == 0) closeFd(errFd_);
    break;
  }
}

ChildProcess::Read ChildProcess::readLine(std::string& line, Deadline deadline, const std::atomic<bool>* cancel) {
  using namespace std::chrono;
  using namespace std::chrono_literals;
  // Once the deadline has passed, output is looked at one more time without
  // waiting: a line that came in time counts even when this thread ran late.
  bool lastLook = false;
  for (;;) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      // nl is also the line's length, so exactly kMaxLine bytes still pass. buf_ is left as it is,
      // so the next call gives tooLong again.
      if (nl > kMaxLine) return Read::tooLong;
      line.assign(buf_, 0, nl);
      buf_.erase(0, nl + 1);
      return Read::line;
    }
    if (buf_.size() > kMaxLine) return Read::tooLong;
    // Checked after the search for a line feed, so complete lines still buffered come out before
    // eof. A last piece without a line feed is not returned.
    if (outEof_) return Read::eof;
    if (cancel && cancel->load()) return Read::cancelled;
    const auto now = steady_clock::now();
    if (now >= deadline) {
      if (lastLook) return Read::timeout;
      lastLook = true;
    }
    // Short waits when a cancel may come.
    const int ms = lastLook ? 0 : int(millisUntil(deadline, now, cancel ? 100ms : 60s).count());
    // Standard error comes second so that the count passed to poll() can leave it out once it is
    // closed.
    pollfd fds[2] = {{out_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    int rc = ::poll(fds, errFd_ >= 0 ? 2 : 1, ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Read::eof;
    }
    if (errFd_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) drainErr();
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char tmp[65536];
      ssize_t n = ::read(out_, tmp, sizeof tmp);
      if (n > 0) {
        buf_.append(tmp, std::size_t(n));
      } else if (n == 0) {
        outEof_ = true;
      } else if (errno != EAGAIN && errno != EINTR) {
        outEof_ = true;
      }
    }
  }
}

void ChildProcess::kill() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  wait();
}

int ChildProcess::waitOrKill(std::chrono::milliseconds limit) {
  if (pid_ <= 0 || reaped_) return wait();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // An exit code of 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
      // Picks up what the child wrote just before it ended, so errorTail() has it.
      if (errFd_ >= 0) drainErr();
      return status_;
    }
    if (r < 0 && errno != EINTR) return wait();
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid_, SIGKILL);
  return wait();
}

int ChildProcess::wait() {
  if (pid_ <= 0) return -1;
  if (!reaped_) {
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
    if (errFd_ >= 0) drainErr();
  }
  return status_;
}

}  // namespace plat

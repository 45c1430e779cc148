// A child program with its standard input and output on pipes, read line by
// line with a time limit. Used from one worker thread; the process is killed
// (and reaped) when the object goes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace plat {

class ChildProcess {
 public:
  // Starts argv[0] (looked up in PATH when it holds no "/") with argv. Its
  // standard error is kept (the last few kilobytes) for error messages. Throws
  // std::system_error when the program cannot be started.
  static std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Writes all bytes to the child's input; false when it is gone.
  bool write(std::string_view bytes);
  // Closes the child's input (it sees end of input).
  void closeInput();

  using Deadline = std::chrono::steady_clock::time_point;
  enum class Read { line, eof, timeout, cancelled, tooLong };
  // The next line of output (without its line feed), waiting until `deadline`
  // at most: bytes of a line that never ends do not extend it. `timeout` comes
  // only once the deadline has passed, and a line that arrived by then is
  // still returned. `cancel`, when it becomes true, ends the wait. A line
  // longer than `kMaxLine` (finished or not) gives `tooLong`; the output cannot
  // be read on after that.
  Read readLine(std::string& line, Deadline deadline, const std::atomic<bool>* cancel = nullptr);
  // The same with a deadline `timeout` from now.
  Read readLine(std::string& line, std::chrono::milliseconds timeout, const std::atomic<bool>* cancel = nullptr) {
    return readLine(line, std::chrono::steady_clock::now() + timeout, cancel);
  }

  // Kills the child (SIGKILL) unless it has ended; then reaps it.
  void kill();
  // Waits for the end of the child; its exit status, or 128 + signal.
  int wait();
  // Waits for the child to end until `limit` has passed, then kills it; its status.
  int waitOrKill(std::chrono::milliseconds limit);
  // The tail of what the child wrote to its standard error.
  std::string errorTail() const { return err_; }
  pid_t pid() const { return pid_; }

  static constexpr std::size_t kMaxLine = 16u << 20;
  static constexpr std::size_t kErrTail = 4096;

 private:
  ChildProcess() = default;
  void drainErr();
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, errFd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string buf_;
  std::string err_;
  bool outEof_ = false;
};

}  // namespace plat

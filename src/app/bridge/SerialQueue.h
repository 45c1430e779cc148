// A serial queue on its own worker thread: tasks run one after another in the
// order they were posted. Destroying the queue runs what is left, then joins.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace bridge {

class SerialQueue {
 public:
  using Task = std::function<void()>;

  explicit SerialQueue(std::string name);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(Task task);
  // Blocks until every task posted before this call has run. Never call it
  // from the queue's own thread.
  void drain();
  bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::deque<Task> tasks_;
  bool busy_ = false;
  bool stop_ = false;
  std::string name_;
  std::thread thread_;
};

}  // namespace bridge

// Blocking work off the main thread on a bounded number of threads. Jobs run
// in the order they were posted as threads become free; threads are started
// as jobs need them, up to the limit, and all of them are joined when the
// pool stops (at the latest when it is destroyed). Jobs still waiting then are
// dropped; running ones are waited for, so a long job watches stopToken() and
// ends early once it fires.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace plat {

class BackgroundJobs {
 public:
  using Job = std::function<void()>;

  // `maxThreads` below 1 counts as 1. `name` names the threads (15 characters kept).
  BackgroundJobs(std::string name, std::size_t maxThreads);
  ~BackgroundJobs();  // stop()
  BackgroundJobs(const BackgroundJobs&) = delete;
  BackgroundJobs& operator=(const BackgroundJobs&) = delete;

  // Queues the job; false (and the job is dropped) once the pool has stopped.
  // An exception a job throws is caught and logged; the thread goes on.
  bool post(Job job);
  // Fires stopToken(), drops the waiting jobs and joins every thread. Idempotent;
  // never call it from one of the pool's own jobs.
  void stop();
  // Fires when the pool stops.
  std::stop_token stopToken() const { return stop_.get_token(); }

  std::size_t maxThreads() const { return max_; }
  std::size_t threadCount() const;
  // Jobs posted but not started yet.
  std::size_t waiting() const;

 private:
  void loop();

  const std::string name_;
  const std::size_t max_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::stop_source stop_;
};

}  // namespace plat

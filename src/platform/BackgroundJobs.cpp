// The job pool's threads: started on demand up to the limit, jobs in posting order, joined at stop.
#include "platform/BackgroundJobs.h"

#include <pthread.h>

#include <algorithm>
#include <exception>

#include "platform/Shared.h"

namespace plat {

BackgroundJobs::BackgroundJobs(std::string name, std::size_t maxThreads)
    : name_(std::move(name)), max_(std::max<std::size_t>(maxThreads, 1)) {}

BackgroundJobs::~BackgroundJobs() { stop(); }

bool BackgroundJobs::post(Job job) {
  if (!job) return false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(job));
    // A new thread only when no idle one will take the job.
    if (idle_ < queue_.size() && threads_.size() < max_) threads_.emplace_back([this] { loop(); });
  }
  cv_.notify_one();
  return true;
}

void BackgroundJobs::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      stopping_ = true;
      stop_.request_stop();
      queue_.clear();
    }
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

std::size_t BackgroundJobs::threadCount() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

std::size_t BackgroundJobs::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void BackgroundJobs::loop() {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      DebugHooks::log(name_ + ": a background job failed: " + e.what());
    } catch (...) {
      DebugHooks::log(name_ + ": a background job failed");
    }
    job = nullptr;  // its captures go before the next wait
    lock.lock();
  }
}

}  // namespace plat

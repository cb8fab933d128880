#include "core/blocking_pool.h"

#include <fmt/format.h>

#include "core/spin_wait.h"
#include "core/thread_names.h"

namespace core {

BlockingPool::BlockingPool(size_t threads, std::string name) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    workers_.emplace_back([this, worker_name = fmt::format("{}-{}", name, i)] {
      set_current_thread_name(worker_name);
      run_worker();
    });
  }
}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::enqueue(Job job) {
  bool wake = true;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
    queued_.store(jobs_.size(), std::memory_order_release);
    // One spinning worker per queued job takes it without a wake-up.
    wake = spinning_.load(std::memory_order_acquire) < jobs_.size();
  }
  if (wake) cv_.notify_one();
  return true;
}

void BlockingPool::run_worker() {
  bool ran = false;
  for (;;) {
    if (ran) {
      spinning_.fetch_add(1, std::memory_order_acq_rel);
      spin_until([&] { return queued_.load(std::memory_order_acquire) > 0; });
      spinning_.fetch_sub(1, std::memory_order_acq_rel);
    }
    Job job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping and drained
      job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.store(jobs_.size(), std::memory_order_release);
    }
    ran = true;
    try {
      job();
    } catch (...) {
      // submit() catches for its own jobs; nothing may end a worker.
    }
  }
}

void BlockingPool::shutdown() {
  std::lock_guard join_lock(join_mu_);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
}

}  // namespace core

/*
 * Runs queued jobs on worker threads whose number can grow to a limit while jobs outnumber the
 * idle workers. enqueue() and run_worker() share the job deque under mu_; queued_ mirrors its
 * size, so a worker fresh from a job can spin for the next one without the lock. shutdown(), which
 * the destructor also calls, lets the workers drain the queue and then joins them.
 */
#include "core/blocking_pool.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/spin_wait.h"
#include "core/thread_names.h"

namespace core {

BlockingPool::BlockingPool(size_t threads, std::string name, size_t max_threads)
    : name_(std::move(name)), max_threads_(std::max<size_t>({threads, max_threads, 1})) {
  if (threads == 0) threads = 1;
  std::lock_guard lock(mu_);
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) start_worker_locked();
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
    const size_t spinning = spinning_.load(std::memory_order_acquire);
    // With one spinning worker, the first queued job needs no notify (1 < 1 is false) but a second
    // does (1 < 2).
    wake = spinning < jobs_.size();
    // Every worker busy: a worker more, while the pool may grow.
    if (spinning + sleeping_ < jobs_.size() && workers_.size() < max_threads_) start_worker_locked();
  }
  if (wake) cv_.notify_one();
  return true;
}

void BlockingPool::start_worker_locked() {
  // If the system refuses another thread, the pool carries on with the workers it has.
  try {
    workers_.emplace_back([this, worker_name = fmt::format("{}-{}", name_, workers_.size())] {
      set_current_thread_name(worker_name);
      run_worker();
    });
  } catch (const std::system_error&) {
  }
}

size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mu_);
  return workers_.size();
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
      ++sleeping_;
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      --sleeping_;
      // An empty queue gets past the wait only when stopping_ is set, so jobs accepted before
      // shutdown still run.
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
  // Joined without mu_, which the workers need to leave their wait.
  for (auto& t : workers_)
    if (t.joinable()) t.join();
}

}  // namespace core

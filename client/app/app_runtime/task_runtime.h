#pragma once
// The asynchronous task runtime of the command surface: a few worker threads on one io_context.
// Command tasks and background tasks are posted here; blocking work belongs on the blocking pool,
// which grows while all its workers are busy, so that long jobs never hold the workers here nor
// the short jobs behind them.
//
// A task that throws is caught on the worker (nothing unwinds out of the runtime); its unanswered
// reply then rejects on destruction. States: running -> (shutdown) stopping, drained and joined.
// A task that waits (a timer) sleeps on stopping(), so shutdown never waits out its delay.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/blocking_pool.h"
#include "core/cancel.h"

namespace app {

class TaskRuntime {
 public:
  // The most blocking workers at once; past it, jobs wait for a worker.
  static constexpr size_t kMaxBlockingThreads = 64;

  explicit TaskRuntime(size_t threads = 4, size_t blocking_threads = 4);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Starts `task` on a worker; nothing waits for it. Dropped after shutdown().
  void spawn(std::move_only_function<void()> task);
  // Runs `job` on the blocking pool, counted as a task until it has run (or was dropped unrun by
  // the pool's shutdown): how a command task hands on a body that blocks. Dropped after shutdown().
  void spawn_blocking(std::move_only_function<void()> job);
  core::BlockingPool& blocking() { return blocking_; }
  // Set once shutdown() begins, before the workers are joined.
  const core::CancelFlag& stopping() const { return stopping_; }

  // Waits until no spawned task (nor job of spawn_blocking) is queued or running (tests, benchmarks).
  void wait_idle();
  // Runs what is queued, then joins the workers. Idempotent.
  void shutdown();

 private:
  struct Impl;
  class InFlight;
  // Counts one task more; nothing once shut down.
  std::optional<InFlight> begin_task();

  std::unique_ptr<Impl> impl_;
  core::BlockingPool blocking_;
  core::CancelFlag stopping_;
};

}  // namespace app

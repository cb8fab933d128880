/*
 * Runs posted tasks on a fixed set of threads around one io_context and hands blocking jobs to a
 * separate pool, with both kinds counted in one total. A counting token travels with each task and
 * lowers the total when it is destroyed, which is what wait_idle() watches. Shutdown refuses new
 * tasks first, then raises the cancel flag, lets the queue run dry, joins the workers and ends
 * with the pool.
 */
#include "app_runtime/task_runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/thread_names.h"

namespace app {

struct TaskRuntime::Impl {
  boost::asio::io_context io;
  // Keeps io.run() from returning while the queue is empty; resetting it lets the workers leave
  // once the queued tasks have run.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::vector<std::thread> workers;
  std::mutex mu;
  std::condition_variable idle_cv;
  size_t in_flight = 0;   // guarded by mu
  bool stopped = false;   // guarded by mu
  std::mutex join_mu;     // serialises shutdown(); taken before mu
};

// One task counted from begin_task() until this goes.
class TaskRuntime::InFlight {
 public:
  explicit InFlight(Impl* impl) : impl_(impl) {}
  InFlight(InFlight&& o) noexcept : impl_(std::exchange(o.impl_, nullptr)) {}
  InFlight& operator=(InFlight&&) = delete;
  ~InFlight() {
    // A moved-from token counts nothing. This also matters in begin_task(), where the emptied
    // temporary dies while `mu` is still held and must not lock it again.
    if (!impl_) return;
    std::lock_guard lock(impl_->mu);
    if (--impl_->in_flight == 0) impl_->idle_cv.notify_all();
  }

 private:
  Impl* impl_;
};

TaskRuntime::TaskRuntime(size_t threads, size_t blocking_threads)
    : impl_(std::make_unique<Impl>()),
      blocking_(blocking_threads, "app-blocking", std::max(blocking_threads, kMaxBlockingThreads)) {
  impl_->guard.emplace(impl_->io.get_executor());
  for (size_t n = std::max<size_t>(threads, 1); n > 0; --n) {
    impl_->workers.emplace_back([impl = impl_.get()] {
      core::set_current_thread_name("app-task");
      impl->io.run();
    });
  }
}

TaskRuntime::~TaskRuntime() { shutdown(); }

std::optional<TaskRuntime::InFlight> TaskRuntime::begin_task() {
  std::lock_guard lock(impl_->mu);
  if (impl_->stopped) return std::nullopt;
  ++impl_->in_flight;
  return InFlight(impl_.get());
}

namespace {

// Runs the task, then drops its captures (its reply among them) before the count drops.
void run_task(std::move_only_function<void()>& task) {
  try {
    task();
  } catch (...) {
  }
  task = nullptr;
}

}  // namespace

void TaskRuntime::spawn(std::move_only_function<void()> task) {
  auto counted = begin_task();
  if (!counted) return;
  // asio wants copyable handlers; the task and its count live in a shared box.
  struct Box {
    std::move_only_function<void()> task;
    // Destroyed before `task`, being declared after it, so run_task() has to empty the task itself
    // for the captures to go before the count.
    InFlight counted;
  };
  auto box = std::make_shared<Box>(std::move(task), std::move(*counted));
  boost::asio::post(impl_->io, [box] { run_task(box->task); });
}

void TaskRuntime::spawn_blocking(std::move_only_function<void()> job) {
  auto counted = begin_task();
  if (!counted) return;
  (void)blocking_.submit([job = std::move(job), counted = std::move(*counted)]() mutable { run_task(job); });
}

void TaskRuntime::wait_idle() {
  std::unique_lock lock(impl_->mu);
  impl_->idle_cv.wait(lock, [&] { return impl_->in_flight == 0; });
}

void TaskRuntime::shutdown() {
  std::lock_guard join(impl_->join_mu);
  {
    // Released before the joins, because finishing tasks lock `mu` to lower the count.
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped && impl_->workers.empty()) return;
    impl_->stopped = true;
  }
  stopping_.cancel();
  impl_->guard.reset();
  // A task must not call shutdown(), since its worker would then join itself.
  for (auto& w : impl_->workers)
    if (w.joinable()) w.join();
  impl_->workers.clear();
  // Goes last, as tasks drained above can still submit to the pool through blocking().
  blocking_.shutdown();
}

}  // namespace app

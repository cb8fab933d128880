#include "app_runtime/task_runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "core/thread_names.h"

namespace app {

struct TaskRuntime::Impl {
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::vector<std::thread> workers;
  std::mutex mu;
  std::condition_variable idle_cv;
  size_t in_flight = 0;   // guarded by mu
  bool stopped = false;   // guarded by mu
  std::mutex join_mu;     // serialises shutdown(); taken before mu
};

TaskRuntime::TaskRuntime(size_t threads, size_t blocking_threads)
    : impl_(std::make_unique<Impl>()), blocking_(blocking_threads, "app-blocking") {
  impl_->guard.emplace(impl_->io.get_executor());
  for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) {
    impl_->workers.emplace_back([impl = impl_.get(), i] {
      core::set_current_thread_name(fmt::format("app-task-{}", i));
      impl->io.run();
    });
  }
}

TaskRuntime::~TaskRuntime() { shutdown(); }

void TaskRuntime::spawn(std::move_only_function<void()> task) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    ++impl_->in_flight;
  }
  // asio wants copyable handlers; the task lives in a shared box.
  auto box = std::make_shared<std::move_only_function<void()>>(std::move(task));
  boost::asio::post(impl_->io, [impl = impl_.get(), box] {
    try {
      (*box)();
    } catch (...) {
    }
    *box = nullptr;  // the task's captures (its reply among them) go before the count drops
    std::lock_guard lock(impl->mu);
    if (--impl->in_flight == 0) impl->idle_cv.notify_all();
  });
}

void TaskRuntime::wait_idle() {
  std::unique_lock lock(impl_->mu);
  impl_->idle_cv.wait(lock, [&] { return impl_->in_flight == 0; });
}

void TaskRuntime::shutdown() {
  std::lock_guard join(impl_->join_mu);
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped && impl_->workers.empty()) return;
    impl_->stopped = true;
  }
  stopping_.cancel();
  impl_->guard.reset();
  for (auto& w : impl_->workers)
    if (w.joinable()) w.join();
  impl_->workers.clear();
  blocking_.shutdown();
}

}  // namespace app

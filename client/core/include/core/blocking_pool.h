#pragma once
// A pool of worker threads for blocking work (files, databases, models, downloads, waits on other
// threads). Jobs start in the order submitted; each submit() answers through a OneShot, with a
// thrown exception turned into an Error carrying its text.
//
// The pool starts `threads` workers. One that may grow (`max_threads` above `threads`) starts
// another worker when a job arrives while every worker is busy, up to `max_threads`, so that long
// jobs (a download, a model turn) do not hold back the short ones behind them; the workers it
// started stay until shutdown.
//
// States: running -> (shutdown) draining: no new jobs, queued ones still run -> stopped: workers
// joined. A job submitted after shutdown is dropped, so its OneShot answers "reply channel closed".
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "core/oneshot.h"

namespace core {

namespace detail {
template <class R>
struct PoolValue {
  using type = R;
};
template <class V>
struct PoolValue<std::expected<V, Error>> {
  using type = V;
};
template <class R>
inline constexpr bool kIsResult = false;
template <class V>
inline constexpr bool kIsResult<std::expected<V, Error>> = true;
}  // namespace detail

// A worker that has run a job spins briefly before it sleeps, so a caller that submits one short
// job after another does not pay for waking it each time.
//
// Thread-safe. shutdown() must not be called from one of the pool's own jobs.
class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  // Worker threads are named "<name>-<index>". A `max_threads` not above `threads` keeps the pool
  // at `threads` workers.
  explicit BlockingPool(size_t threads, std::string name = "blocking", size_t max_threads = 0);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `f` on a worker. A job returning Result<V> answers that result; any other return type R
  // answers Result<R> (Status for void).
  template <class F>
  auto submit(F&& f) -> OneShot<typename detail::PoolValue<std::invoke_result_t<std::decay_t<F>&>>::type> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    using V = typename detail::PoolValue<R>::type;
    auto [tx, rx] = make_oneshot<V>();
    enqueue([fn = std::forward<F>(f), tx = std::move(tx)]() mutable {
      try {
        if constexpr (detail::kIsResult<R>) {
          tx.send(std::invoke(fn));
        } else if constexpr (std::is_void_v<R>) {
          std::invoke(fn);
          tx.send(Status{});
        } else {
          tx.send(Result<V>(std::invoke(fn)));
        }
      } catch (const std::exception& e) {
        tx.send(fail(e.what()));
      } catch (...) {
        tx.send(fail("unknown exception"));
      }
    });
    return std::move(rx);
  }

  // Stops taking jobs, runs the queued ones, joins the workers. Idempotent.
  void shutdown();

  size_t thread_count() const;

 private:
  // False (and the job dropped) once shut down.
  bool enqueue(Job job);
  // A worker more; a thread that cannot be made leaves the job to the workers there are.
  void start_worker_locked();
  void run_worker();

  const std::string name_;
  const size_t max_threads_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;  // guarded by mu_
  // Written under mu_, read without it by spinning workers.
  std::atomic<size_t> queued_{0};
  // Workers spinning for a job; a worker leaves this count before it takes mu_, so a submitter
  // that sees it under mu_ can leave the wake-up to the spinner.
  std::atomic<size_t> spinning_{0};
  size_t sleeping_ = 0;    // workers waiting on cv_; guarded by mu_
  bool stopping_ = false; // guarded by mu_
  std::mutex join_mu_;    // serialises shutdown(); taken before mu_
  // Guarded by mu_; only joined, never changed, once stopping_ is set.
  std::vector<std::thread> workers_;
};

}  // namespace core

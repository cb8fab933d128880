#pragma once
// Tasks for the GTK main thread, in posting order. Shared (by pointer) between the shell, its
// windows and the pages' replies, so a reply or window handle that outlives the shell posts into
// a closed queue, where the task is dropped, instead of into a dead shell.
#include <glib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/error.h"

namespace shell {

class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  explicit MainQueue(std::thread::id main_thread) : main_thread_(main_thread) {}

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // Always deferred, also from the main thread. After close() the task is dropped, which answers
  // what it held (a pending reply rejects).
  void post(std::function<void()> task);

  // Runs `fn` on the main thread and returns its result (directly when already there); an error
  // when the queue is closed before it ran. Never call it from the main thread's own waits.
  template <class R>
  R call(std::function<R()> fn);

  // Later posts are dropped; what is still queued is dropped here too, outside the lock.
  void close();

  // While held (main thread), posted tasks wait; resume() lets them run in their order.
  void hold();
  void resume();

 private:
  static gboolean run(gpointer data);
  static void release(gpointer data);
  void wake_locked();

  const std::thread::id main_thread_;
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  bool wake_pending_ = false;                 // guarded by mu_: a run() source is attached
  bool closed_ = false;                       // guarded by mu_
  bool held_ = false;                         // guarded by mu_
};

template <class R>
R MainQueue::call(std::function<R()> fn) {
  if (on_main_thread()) return fn();
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<R> result;  // guarded by mu
    bool done = false;        // guarded by mu
  };
  auto state = std::make_shared<State>();
  // Marks the call done when the task is destroyed, run or not, so the caller never waits forever.
  struct Finisher {
    std::shared_ptr<State> state;
    ~Finisher() {
      std::lock_guard lock(state->mu);
      state->done = true;
      state->cv.notify_all();
    }
  };
  // Built in place: a temporary Finisher would mark the call done as it goes.
  std::shared_ptr<Finisher> finisher(new Finisher{state});
  post([finisher, fn = std::move(fn)] {
    R r = fn();
    std::lock_guard lock(finisher->state->mu);
    finisher->state->result = std::move(r);
  });
  finisher.reset();
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->done; });
  if (state->result) return std::move(*state->result);
  return core::fail("the desktop shell has stopped");
}

}  // namespace shell

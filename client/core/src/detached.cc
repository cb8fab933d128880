/*
 * Starts threads that are never joined and keeps a process-wide count of them, so a caller can
 * wait for all to end. start_detached() raises the count, the thread lowers it through finished(),
 * and wait_detached_idle() waits for zero or the time limit.
 */
#include "core/detached.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/clock_wait.h"
#include "core/thread_names.h"

namespace core {

namespace {

struct Running {
  std::mutex mu;
  std::condition_variable cv;
  size_t count = 0;  // guarded by mu
};

// Never destroyed: a thread may still end after the statics of the program are gone.
Running& running() {
  static auto* r = new Running;
  return *r;
}

void finished() {
  Running& r = running();
  std::lock_guard lock(r.mu);
  --r.count;
  r.cv.notify_all();
}

}  // namespace

Status start_detached(std::string name, std::move_only_function<void()> body) {
  Running& r = running();
  {
    std::lock_guard lock(r.mu);
    // Counted before the thread exists; otherwise a wait begun straight afterwards could see zero
    // while the thread is still starting.
    ++r.count;
  }
  try {
    std::thread([name = std::move(name), body = std::move(body)]() mutable {
      set_current_thread_name(std::move(name));
      struct Done {
        ~Done() { finished(); }
      } done;
      body();
    }).detach();
    return {};
  } catch (const std::system_error& e) {
    // No thread was created to run Done, so the count is taken back here.
    finished();
    return fail(e.what());
  }
}

size_t detached_running() {
  Running& r = running();
  std::lock_guard lock(r.mu);
  return r.count;
}

bool wait_detached_idle(std::chrono::milliseconds limit, const Clock& clock) {
  Running& r = running();
  std::unique_lock lock(r.mu);
  return wait_until_on(r.cv, lock, clock, deadline_after(clock, limit), [&] { return r.count == 0; });
}

}  // namespace core

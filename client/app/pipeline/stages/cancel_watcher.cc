/*
 * Runs a thread that sleeps on a condition variable with a timeout: destruction wakes it at once,
 * while a cancel is noticed at the next poll.
 */
#include "pipeline/stages/cancel_watcher.h"

#include <system_error>

#include "core/journal.h"

namespace pipeline {

core::Result<std::unique_ptr<CancelWatcher>> CancelWatcher::start(
    std::shared_ptr<const std::atomic<int32_t>> cancel, const std::function<std::thread(std::function<void()>)>& spawn) {
  std::unique_ptr<CancelWatcher> watcher(new CancelWatcher(std::move(cancel)));
  try {
    // The thread uses a raw pointer to the watcher, which stays valid because the destructor joins
    // before the members go.
    watcher->thread_ = spawn([w = watcher.get()] { w->run(); });
  } catch (const std::system_error&) {
    return core::fail(std::string(kThreadSpawnFailed));
  }
  return watcher;
}

CancelWatcher::~CancelWatcher() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CancelWatcher::hold_server(StopServer stop) {
  std::lock_guard lock(mu_);
  server_ = std::move(stop);
}

void CancelWatcher::run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (cancel_->load() != 0) {
      // Called with mu_ held, so the routine must not call hold_server.
      if (server_) server_();
      return;
    }
    wake_.wait_for(lock, kCancelPoll, [this] { return stop_; });
  }
}

}  // namespace pipeline

// The delivery thread: one pass over the due queue entries, then a pause of 2 seconds, for as
// long as the session is active.
#include "core/pending.h"
#include "core/thread_names.h"
#include "sdk_shared.h"

namespace diagnostic_sdk {

void deliver_due_reports(SdkShared& shared) {
  bool any_due = false;
  if (auto guard = shared.queue_mu.lock(); guard) {
    const int64_t now = model::unix_now();
    for (const auto& e : shared.queue.reports) any_due = any_due || delivery_due(shared, e, now);
  }
  // Due reports stay queued, untouched, until the delivery pass exists.
  if (any_due) (void)core::pending("subsystem 40: verification and delivery of queued diagnostic reports");
}

void run_delivery(std::shared_ptr<SdkShared> shared) {
  core::set_current_thread_name("diagnostic-sdk-delivery");
  while (shared->session_active.load(std::memory_order_acquire)) {
    deliver_due_reports(*shared);
    shared->clk().sleep_for(std::chrono::seconds(2), &shared->delivery_wake);
  }
}

}  // namespace diagnostic_sdk

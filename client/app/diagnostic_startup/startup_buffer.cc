/*
 * Holds early diagnostic events in a queue until an SDK is published, then drains the queue and
 * forwards later events directly. drained_ selects the path: while it is false, record needs
 * buffer_lock_ and only tries for it; once true, the lock is no longer used. Events that cannot be
 * kept go into two atomic counters, which move to the SDK whenever one is reachable.
 */
#include "diagnostic_startup/startup_buffer.h"

#include <cassert>

namespace diagnostic_startup {
namespace {

bool report_bearing(const EventInput& event, const std::optional<ReportPlan>& plan) {
  return plan.has_value() || event.level == "error";
}

}  // namespace

StartupDiagnostics& StartupDiagnostics::process_wide() {
  static StartupDiagnostics* buffer = new StartupDiagnostics();
  return *buffer;
}

std::shared_ptr<SdkSink> StartupDiagnostics::published() const {
  std::lock_guard lock(slot_mu_);
  return owner_;
}

void StartupDiagnostics::transfer_counters(SdkSink& sdk) {
  // Exchanging with 0 takes the count in one step, so threads transferring at once never hand over
  // the same drop twice.
  const uint64_t events = dropped_events_.exchange(0);
  const uint64_t reports = dropped_reports_.exchange(0);
  if (events || reports) sdk.add_dropped(events, reports);
}

void StartupDiagnostics::count_dropped(bool bearing) {
  dropped_events_.fetch_add(1);
  if (bearing) dropped_reports_.fetch_add(1);
  if (SdkSink* sdk = sdk_.load(std::memory_order_acquire)) transfer_counters(*sdk);
}

void StartupDiagnostics::pass_through(EventInput event, std::optional<ReportPlan> plan) {
  if (SdkSink* sdk = sdk_.load(std::memory_order_acquire)) {
    transfer_counters(*sdk);
    sdk->record_event(std::move(event), std::move(plan));
  }
}

void StartupDiagnostics::record(EventInput event, std::optional<ReportPlan> plan) {
  const bool bearing = report_bearing(event, plan);
  if (drained_.load(std::memory_order_acquire)) return pass_through(std::move(event), std::move(plan));
  auto attempt = buffer_lock_.try_lock();
  // No result means the lock is busy, an error result means it is poisoned; both cost the event.
  if (!attempt || !*attempt) return count_dropped(bearing);
  core::PoisonGuard guard = std::move(**attempt);
  // The drain may have finished between the first check and the lock; an event queued now would
  // never be delivered.
  if (drained_.load(std::memory_order_acquire)) {
    guard.unlock();
    return pass_through(std::move(event), std::move(plan));
  }
  // The oldest events win: of 301 recorded before publication, 256 are queued and the last 45
  // counted.
  if (pending_.size() >= kCapacity) {
    guard.unlock();
    return count_dropped(bearing);
  }
  pending_.emplace_back(std::move(event), std::move(plan));
}

void StartupDiagnostics::publish_sdk(std::shared_ptr<SdkSink> sdk) {
  {
    std::lock_guard lock(slot_mu_);
    if (!owner_ && sdk) {
      owner_ = std::move(sdk);
      // Stored after owner_ takes ownership; as owner_ is never replaced, the raw pointer stays
      // valid as long as the buffer.
      sdk_.store(owner_.get(), std::memory_order_release);
    }
  }
  SdkSink* current = sdk_.load(std::memory_order_acquire);
  assert(current && "startup SDK published");
  if (!current) return;
  auto locked = buffer_lock_.lock();
  // On a poisoned lock the queue is given up as a single dropped event whatever its length, and
  // drained_ stays false.
  if (!locked) {
    transfer_counters(*current);
    current->add_dropped(1, 0);
    return;
  }
  if (drained_.load(std::memory_order_acquire)) return;
  transfer_counters(*current);
  auto queued = std::move(pending_);
  pending_.clear();
  for (auto& [event, plan] : queued) current->record_event(std::move(event), std::move(plan));
  // Set only after the loop, so no new event can overtake a queued one.
  drained_.store(true, std::memory_order_release);
  transfer_counters(*current);
}

void record(EventInput event, std::optional<ReportPlan> plan) {
  StartupDiagnostics::process_wide().record(std::move(event), std::move(plan));
}

void publish_sdk(std::shared_ptr<SdkSink> sdk) { StartupDiagnostics::process_wide().publish_sdk(std::move(sdk)); }

}  // namespace diagnostic_startup

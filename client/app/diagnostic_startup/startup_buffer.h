#pragma once
// The start-up diagnostics buffer: diagnostic events of module "runtime" (the mirror of every
// journal record) that arrive before the diagnostic SDK is open wait here, at most 256, and reach
// the SDK in arrival order once it is published; from then on they pass straight through.
// Never blocks a caller on the buffer lock and never fails: what cannot be kept is counted, and
// the counts are handed to the SDK's health counters once it is there.
//
// States: collecting (no SDK, not drained) -> publish_sdk(): published, drain running under the
// lock -> pass-through (drained). Events that meet the lock busy during the drain are counted as
// dropped rather than queued behind it.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/poison_mutex.h"
#include "diagnostic_sdk/model.h"

namespace diagnostic_startup {

// The diagnostic SDK's own event input and report plan, held as they came.
using EventInput = diagnostic_sdk::EventInput;
using ReportPlan = diagnostic_sdk::ReportPlan;

// What the buffer needs of an opened SDK.
class SdkSink {
 public:
  virtual ~SdkSink() = default;
  virtual void record_event(EventInput event, std::optional<ReportPlan> plan) = 0;
  // Adds to the SDK's `events_dropped` and `reports_dropped` health counters.
  virtual void add_dropped(uint64_t events, uint64_t reports) = 0;
};

class StartupDiagnostics {
 public:
  static constexpr size_t kCapacity = 256;

  void record(EventInput event, std::optional<ReportPlan> plan);
  // The first SDK published stays; a later one is ignored (and nothing is sent twice).
  void publish_sdk(std::shared_ptr<SdkSink> sdk);

  std::shared_ptr<SdkSink> published() const;
  // Test support: poisons the buffer lock as a failed drain would.
  void poison_for_test() { buffer_lock_.poison(); }
  // Test support: holds the buffer lock, as a drain in progress does.
  std::optional<core::Result<core::PoisonGuard>> hold_lock_for_test() { return buffer_lock_.try_lock(); }

  static StartupDiagnostics& process_wide();

 private:
  void pass_through(EventInput event, std::optional<ReportPlan> plan);
  void count_dropped(bool report_bearing);
  void transfer_counters(SdkSink& sdk);

  mutable std::mutex slot_mu_;
  std::shared_ptr<SdkSink> owner_;      // guarded by slot_mu_; set once
  std::atomic<SdkSink*> sdk_{nullptr};  // owner_.get() once set, for lock-free reads
  core::PoisonableMutex buffer_lock_;
  std::deque<std::pair<EventInput, std::optional<ReportPlan>>> pending_;  // guarded by buffer_lock_
  std::atomic<bool> drained_{false};
  std::atomic<uint64_t> dropped_events_{0};
  std::atomic<uint64_t> dropped_reports_{0};
};

// The process-wide buffer's operations.
void record(EventInput event, std::optional<ReportPlan> plan = std::nullopt);
void publish_sdk(std::shared_ptr<SdkSink> sdk);

}  // namespace diagnostic_startup

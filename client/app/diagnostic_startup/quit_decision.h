#pragma once
// How each quit request of the user ended, journalled once as app/quit_completed: allowed or
// refused, with the reason and the time it took. The quit coordination creates a decision per
// request; one that is dropped undecided still records itself, as refused.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace diagnostic_startup {

struct QuitRecord {
  std::string reason_code;
  uint64_t quit_generation = 0;
  core::Clock::MonoTime requested_at{};
  const core::Clock* clock = &core::real_clock();
};

class QuitDecision {
 public:
  explicit QuitDecision(QuitRecord record) : record_(std::move(record)) {}
  QuitDecision(QuitDecision&& other) noexcept : record_(std::move(other.record_)) { other.record_.reset(); }
  QuitDecision& operator=(QuitDecision&&) = delete;
  QuitDecision(const QuitDecision&) = delete;
  ~QuitDecision();

  void set_reason(std::string reason) {
    if (record_) record_->reason_code = std::move(reason);
  }
  // Consumes the decision: records it and disarms.
  void complete(bool allowed, std::string_view reason_code);
  // Gives the plain data up for the pending slot (disarms).
  QuitRecord release();
  const std::optional<QuitRecord>& record() const { return record_; }

 private:
  std::optional<QuitRecord> record_;
};

// The process-wide quit state shared with the quit coordination.
struct QuitState {
  std::atomic<uint64_t> generation{0};
  std::atomic<bool> quit_allowed{false};
  std::atomic<bool> quit_in_progress{false};
  std::mutex slot_mu;
  std::optional<QuitRecord> pending;  // guarded by slot_mu
};
QuitState& quit_state();

// A new quit request: the next generation, reason "coordinator_unwound".
QuitDecision begin_quit(const core::Clock& clock = core::real_clock());
void record_quit_completed(const QuitRecord& record, bool allowed, std::string_view reason_code);
// Keeps an allowed decision for the exit handler.
void store_pending(QuitDecision decision);
// The exit handler accepted the exit: the pending decision of the current generation is recorded
// as allowed with its own reason. Anything else records nothing and leaves the slot alone.
void complete_quit();
// The updater refused the exit: both flags and the recorder's quit flag are cleared, and the
// pending decision is recorded as refused with "updater_veto".
void veto_quit(const std::function<void()>& clear_recorder_quit_flag);

}  // namespace diagnostic_startup

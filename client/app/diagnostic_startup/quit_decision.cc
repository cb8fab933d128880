/*
 * Carries each quit request from its start to its journal record. begin_quit hands out a decision
 * under a new generation; it is then completed directly, dropped, or moved by store_pending into
 * the one process-wide slot, from which complete_quit or veto_quit takes it. The slot is guarded
 * by slot_mu, which is released before anything is journalled.
 */
#include "diagnostic_startup/quit_decision.h"

#include <nlohmann/json.hpp>

#include "core/journal.h"

namespace diagnostic_startup {
namespace {

std::optional<QuitRecord> take_pending() {
  QuitState& s = quit_state();
  const uint64_t current = s.generation.load();
  std::lock_guard lock(s.slot_mu);
  // A record of another generation stays put: with 3 pending and 4 current, nothing is returned.
  if (!s.pending || s.pending->quit_generation != current) return std::nullopt;
  std::optional<QuitRecord> out = std::move(s.pending);
  // A moved-from optional still counts as engaged, so without the reset a second call would return
  // a hollow record.
  s.pending.reset();
  return out;
}

}  // namespace

QuitState& quit_state() {
  static QuitState* s = new QuitState();
  return *s;
}

QuitDecision::~QuitDecision() {
  if (record_) record_quit_completed(*record_, false, record_->reason_code);
}

void QuitDecision::complete(bool allowed, std::string_view reason_code) {
  if (!record_) return;
  // Recorded before the reset because reason_code may view the string inside record_; the reset
  // then keeps the destructor from recording again.
  record_quit_completed(*record_, allowed, reason_code);
  record_.reset();
}

// The decision must still hold a record, which store_pending checks first.
QuitRecord QuitDecision::release() {
  QuitRecord r = std::move(*record_);
  record_.reset();
  return r;
}

QuitDecision begin_quit(const core::Clock& clock) {
  // fetch_add returns the old value, so the first request gets generation 1.
  const uint64_t generation = quit_state().generation.fetch_add(1) + 1;
  return QuitDecision(QuitRecord{"coordinator_unwound", generation, clock.mono_now(), &clock});
}

void record_quit_completed(const QuitRecord& r, bool allowed, std::string_view reason_code) {
  const auto elapsed = r.clock->mono_now() - r.requested_at;
  // A negative time would wrap to a huge unsigned number, so it is journalled as 0.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  runtime_journal::record("app", "quit_completed",
                          nlohmann::json{{"quit_generation", r.quit_generation},
                                         {"allowed", allowed},
                                         {"elapsed_ms", static_cast<uint64_t>(ms < 0 ? 0 : ms)},
                                         {"reason_code", std::string(reason_code)}});
}

void store_pending(QuitDecision decision) {
  if (!decision.record()) return;
  QuitRecord r = decision.release();
  QuitState& s = quit_state();
  std::lock_guard lock(s.slot_mu);
  s.pending = std::move(r);
}

void complete_quit() {
  if (auto r = take_pending()) record_quit_completed(*r, true, r->reason_code);
}

void veto_quit(const std::function<void()>& clear_recorder_quit_flag) {
  auto r = take_pending();
  QuitState& s = quit_state();
  s.quit_allowed.store(false);
  if (clear_recorder_quit_flag) clear_recorder_quit_flag();
  // Cleared last, so a thread that sees this change also finds quit_allowed false and the recorder
  // callback finished.
  s.quit_in_progress.store(false);
  if (r) record_quit_completed(*r, false, "updater_veto");
}

}  // namespace diagnostic_startup

/*
 * Tracks accepted runs in a map from canonical id to a shared cancel flag. Methods that take an id
 * canonicalise it before locking, so a malformed one fails without touching the map. Cancelling
 * only sets the flag; the entry keeps its id and its place under the limit until remove is called.
 */
#include "ask_ai/run_registry.h"

#include <fmt/format.h>

#include "core/uuid.h"

namespace ask_ai {

std::string invalid_run_id_text(std::string_view run_id) {
  return fmt::format("invalid UUID `{}`", run_id);
}

core::Result<std::string> canonical_run_id(std::string_view run_id) {
  auto canonical = core::canonical_uuid(run_id);
  if (!canonical) return core::fail(invalid_run_id_text(run_id), "invalid_run_id");
  return *canonical;
}

core::Result<RunCancelFlag> RunRegistry::register_run(std::string_view run_id,
                                                      const std::function<core::Status()>& accepted) {
  return register_run(run_id, RunAdmission{{}, {}, accepted});
}

// The admission callbacks run with the lock held, so the checks and the insertion form one step
// for other threads, which wait meanwhile.
core::Result<RunCancelFlag> RunRegistry::register_run(std::string_view run_id, const RunAdmission& admission) {
  const std::string key = TRY(canonical_run_id(run_id));
  auto guard = TRY(mu_.lock());
  if (admission.first) TRY(admission.first());
  if (runs_.contains(key)) return core::fail(std::string(kRunAlreadyActive), "run_already_active");
  if (admission.after_identity) TRY(admission.after_identity());
  // With 8 entries the next run is refused, and cancelled runs still count until removed.
  if (runs_.size() >= kMaxActiveRuns) return core::fail(std::string(kTooManyRuns), "too_many_runs");
  if (admission.accepted) TRY(admission.accepted());
  auto flag = std::make_shared<std::atomic<bool>>(false);
  runs_.emplace(key, flag);
  return flag;
}

// Drops only the registry's share of the flag; a runner holding its own copy can still read it.
// Removing an unknown run succeeds.
core::Status RunRegistry::remove(std::string_view run_id) {
  const std::string key = TRY(canonical_run_id(run_id));
  auto guard = TRY(mu_.lock());
  runs_.erase(key);
  return {};
}

core::Status RunRegistry::cancel(std::string_view run_id, const std::function<void()>& wake) {
  const std::string key = TRY(canonical_run_id(run_id));
  auto guard = TRY(mu_.lock());
  auto it = runs_.find(key);
  if (it == runs_.end()) return {};
  // Set before wake, so that a waiter woken by it can already see the cancellation.
  it->second->store(true, std::memory_order_release);
  if (wake) wake();
  return {};
}

core::Result<size_t> RunRegistry::cancel_all(const std::function<void()>& wake) {
  auto guard = TRY(mu_.lock());
  for (auto& [id, flag] : runs_) flag->store(true, std::memory_order_release);
  if (wake && !runs_.empty()) wake();
  // Counts every registered run, including those whose flag was already set.
  return runs_.size();
}

core::Result<size_t> RunRegistry::size() {
  auto guard = TRY(mu_.lock());
  return runs_.size();
}

core::Result<RunCancelFlag> RunRegistry::flag(std::string_view run_id) {
  const std::string key = TRY(canonical_run_id(run_id));
  auto guard = TRY(mu_.lock());
  auto it = runs_.find(key);
  if (it == runs_.end()) return RunCancelFlag();
  return it->second;
}

}  // namespace ask_ai

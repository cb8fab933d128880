/*
 * Turns a journal record into one event of module "runtime", choosing its level, outcome, reason,
 * ids and report plan through a chain of checks in which the first match wins. The order carries
 * meaning: export records leave before de-duplication, and de-duplication comes before the
 * installation and disk-space cases, so a repeated error does not reach those. Calling threads
 * share one mutex-guarded table of recently admitted error keys, timed by a clock that tests can
 * swap.
 */
#include "diagnostic_bridge/journal_mirror.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "diagnostic_bridge/sdk_start.h"

namespace diagnostic_bridge {
namespace {

using core::json::Value;
using diagnostic_sdk::Correlation;
using diagnostic_sdk::ReportPlan;
using diagnostic_sdk::ReportTrigger;

// Maps an admitted error key to the time it was let through. A refused repeat does not renew that
// time: an error at 0 s is admitted, one at 500 s refused, and one at 600 s admitted again.
struct DedupTable {
  std::mutex mu;
  std::map<std::string, core::Clock::MonoTime> admitted;  // guarded by mu
};

DedupTable& dedup_table() {
  static auto* table = new DedupTable();  // lives as long as the process; records may come late
  return *table;
}

std::atomic<const core::Clock*> g_mirror_clock{nullptr};

const core::Clock& mirror_clock() {
  const core::Clock* c = g_mirror_clock.load(std::memory_order_acquire);
  return c ? *c : core::real_clock();
}

// A missing member and one of another type both give nothing, so a numeric memo_id counts as no
// id.
std::optional<std::string> mirrored_text(const Value& fields, const char* key) {
  const Value& v = core::json::member(fields, key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// True when the key is new within the window (and now admitted).
bool admit_error_key(const std::string& key, core::Clock::MonoTime now) {
  DedupTable& t = dedup_table();
  std::lock_guard lock(t.mu);
  for (auto it = t.admitted.begin(); it != t.admitted.end();)
    it = now - it->second >= kMirrorDedupWindow ? t.admitted.erase(it) : std::next(it);
  if (t.admitted.contains(key)) return false;
  // A full table is emptied, not trimmed: with 256 live keys stored, the next new key clears them
  // and stands alone, and the forgotten errors are admitted again when they recur.
  if (t.admitted.size() > kMirrorDedupKeysCap) t.admitted.clear();
  t.admitted.emplace(key, now);
  return true;
}

Correlation ids_of(const Value& fields) {
  return task_correlation(mirrored_text(fields, "task_id"), mirrored_text(fields, "memo_id"),
                          mirrored_text(fields, "operation_id"));
}

// The gap is noted even when ids were found.
ReportPlan attributed_plan(ReportTrigger trigger, const Correlation& ids) {
  return ReportPlan::make(trigger).ids(ids).gap("unattributed_runtime_error");
}

void record_mirrored(std::string level, std::optional<std::string> outcome, std::optional<std::string> reason,
                     Correlation ids, Value fields, std::optional<ReportPlan> plan = std::nullopt) {
  record_sdk_event(std::move(level), "runtime", "observed", std::move(outcome), std::move(reason), std::move(ids),
                   std::move(fields), std::move(plan));
}

}  // namespace

void mirror_journal_record(std::string_view level, std::string_view module, std::string_view event, Value fields) {
  if (module == "app" && (event == "startup_instance_lock_failed" || event == "startup_already_running") &&
      !application_sdk().get())
    return;
  // Fields that are not an object are replaced by an empty one, because the two members set next
  // need an object; they overwrite members of the same name.
  Value mirrored = fields.is_object() ? std::move(fields) : Value::object();
  mirrored["activity"] = event;
  mirrored["scope"] = module;
  const std::string lvl(level);

  if (module == "export") {
    // No task id is passed on, since task_correlation would use it in place of the operation id.
    Correlation ids = task_correlation(std::nullopt, mirrored_text(mirrored, "memo_id"),
                                       mirrored_text(mirrored, "operation_id"));
    record_mirrored(lvl, std::nullopt, std::nullopt, std::move(ids), std::move(mirrored));
    return;
  }
  if (level == "error") {
    // Errors that differ only in other fields share a key; without a reason code the key ends in a
    // bare "|".
    std::string key = std::string(module) + "|" + std::string(event) + "|" +
                      mirrored_text(mirrored, "memo_id").value_or("") + "|" +
                      mirrored_text(mirrored, "reason_code").value_or("");
    if (!admit_error_key(key, mirror_clock().mono_now())) {
      record_mirrored("warn", "failed", "other", Correlation{}, std::move(mirrored));
      return;
    }
  }
  if (event == "install_terminal" || event == "runtime_install_terminal") {
    Correlation ids = ids_of(mirrored);
    const bool cancelled = core::json::member(mirrored, "cancelled") == Value(true);
    const bool success = mirrored_text(mirrored, "outcome") == std::optional<std::string>("success");
    // Cancellation outranks success: {"cancelled": true, "outcome": "success"} becomes
    // "cancelled". The record's own reason_code, if it is text, still replaces the default reason.
    const std::string outcome = cancelled ? "cancelled" : success ? "succeeded" : "failed";
    std::string reason = mirrored_text(mirrored, "reason_code")
                             .value_or(cancelled ? "cancelled" : success ? "installed" : "other");
    // Build the plan before the call below, which moves `ids` away.
    auto plan = attributed_plan(ReportTrigger::InstallOutcome, ids);
    record_mirrored(outcome == "failed" ? "warn" : "info", outcome, std::move(reason), std::move(ids),
                    std::move(mirrored), std::move(plan));
    return;
  }
  if (event == "disk_space_checked" && core::json::member(mirrored, "sufficient") == Value(false)) {
    Correlation ids = ids_of(mirrored);
    auto plan = attributed_plan(ReportTrigger::Error, ids);
    record_mirrored("warn", "failed", "disk_full", std::move(ids), std::move(mirrored), std::move(plan));
    return;
  }
  if (level == "error") {
    Correlation ids = ids_of(mirrored);
    // An attempt or generation id in the record takes the place of the one derived from the task
    // id.
    if (auto attempt = mirrored_text(mirrored, "attempt_id")) ids = std::move(ids).attempt(*attempt);
    if (auto generation = mirrored_text(mirrored, "generation_id")) ids = std::move(ids).generation(*generation);
    auto plan = attributed_plan(ReportTrigger::Error, ids);
    record_mirrored("error", "failed", "other", std::move(ids), std::move(mirrored), std::move(plan));
    return;
  }
  record_mirrored(lvl, std::nullopt, std::nullopt, Correlation{}, std::move(mirrored));
}

void set_mirror_clock_for_test(const core::Clock* clock) { g_mirror_clock.store(clock, std::memory_order_release); }

void clear_mirror_dedup_for_test() {
  std::lock_guard lock(dedup_table().mu);
  dedup_table().admitted.clear();
}

// Counts expired keys too, as they are erased only when the next error is checked.
size_t mirror_dedup_size() {
  std::lock_guard lock(dedup_table().mu);
  return dedup_table().admitted.size();
}

}  // namespace diagnostic_bridge

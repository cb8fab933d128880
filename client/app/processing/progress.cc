/*
 * Decides whether a progress update reaches a memo and, if so, writes it, notifies the front end
 * and journals it. apply_progress_update reads the stored progress under a short writer lock, then
 * puts the update through checks on plan, attempt, stage and phase order, counters and percent
 * before the throttle. Survivors become a new record with carried-over stages, an optional
 * remaining time and the phase's start, which the owned commit stores. The stored record is the
 * memory between calls: the last phase, percent and logged percent are read back from it.
 * report_progress is the shortcut for entering a phase without counters.
 */
#include "processing/progress.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/journal.h"
#include "core/time.h"
#include "pipeline/attempt_bookkeeping.h"
#include "pipeline/json_lookup.h"
#include "pipeline/progress_commit.h"
#include "pipeline/request_snapshot.h"
#include "pipeline/task_memo_update.h"
#include "processing_progress/progress_plan.h"
#include "workspace_database/record_store.h"

namespace processing {

using core::json::Value;
using pipeline::json_lookup::at;

namespace {

// An absent counter is journalled as an explicit null, so the field is still present in the entry.
Value json_or_null(const std::optional<double>& v) { return v ? Value(*v) : Value(); }

// Leaves a trace of a dropped update; the callers still return success, because a late or
// misordered update is not an error of the job.
void journal_rejected(const pipeline::ProcessingJob& job, std::string_view reason) {
  runtime_journal::record("pipeline", "progress_rejected",
                          {{"task_id", at(job.request, "/task_id")},
                           {"attempt_id", at(job.request, "/attempt_id")},
                           {"memo_id", job.memo_id},
                           {"stage", "progress"},
                           {"outcome", "invalid"},
                           {"reason_code", reason}});
}

// The lock lasts for this one load and is gone when the view is returned. The memo may therefore
// change before the write, which is why the commit reports again whether the attempt still owned
// it.
core::Result<Value> load_view(workspace_database::WorkspaceWriter& writer, std::string_view memo_id) {
  auto g = TRY(workspace_database::lock_writer_checked(writer));
  return workspace_database::load_record(g.connection(), "memo", memo_id);
}

// A value that is not a string and a string that does not parse both give none, so a damaged
// timestamp is treated like a missing one.
std::optional<core::SysNanos> time_of(const Value& v) {
  if (!v.is_string()) return std::nullopt;
  auto t = core::parse_rfc3339(v.get_ref<const std::string&>());
  return t ? std::optional<core::SysNanos>(*t) : std::nullopt;
}

// The unsigned case has to come first: a stored number above the int64 range would turn negative
// in the second test. Negative numbers and floating-point values give none, so -1 and 42.0 are
// both ignored.
std::optional<uint64_t> unsigned_of(const Value& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// Counters come as a pair or not at all. The total must be above zero, and completed may pass it
// by a millionth to absorb rounding: with a total of 200 the limit is 200.0002, so 200.0001 is
// accepted and 200.001 is not. Totals below 1 get a fixed allowance of 0.000001.
bool counters_valid(const ProgressUpdate& u) {
  if (!u.completed && !u.total) return true;
  if (!u.completed || !u.total) return false;
  const double c = *u.completed, t = *u.total;
  return std::isfinite(c) && c >= 0 && std::isfinite(t) && t > 0 && c <= t + std::max(t, 1.0) * 0.000001;
}

}  // namespace

// Three cases are stale: organize after summary has begun, anything after a stopped or failed
// state, and a running update for a stage already complete. Organize complete followed by summary
// running passes, since the stages differ. The caller asks this only about a record of the same
// attempt; a new attempt may start again over a failed one.
bool is_stale_progress_update(std::string_view stage, std::string_view state, const Value& stored) {
  const Value& stored_stage = at(stored, "/stage");
  const Value& stored_state = at(stored, "/state");
  if (stored_stage == "summary" && stage == "organize") return true;
  if (stored_state == "stopped" || stored_state == "failed") return true;
  return stored_state == "complete" && stored_stage == stage && state == "running";
}

// Nearly all ways out return success, so a caller cannot tell a written update from a dropped one.
// The errors that do come back are a cancelled job and a failing commit.
core::Status apply_progress_update(const ProgressTarget& target, pipeline::ProcessingJob& job, const ProgressUpdate& u) {
  // Comes before the writer test, so a cancelled job is stopped here even when there is nowhere to
  // write progress.
  TRY(pipeline::check_cancelled(*job.cancel));
  if (!target.writer) return {};
  const core::Clock& clock = *target.clock;
  const auto plan = pipeline::current_progress_plan(job);
  if (!plan) return {};
  // While the request is marked as waiting for its plan and no initial plan is set, percentages
  // would rest on a provisional plan; just the prepare phase of organize gets through.
  if (at(job.request, "/progress_plan_pending") == true && !job.initial_plan.get() &&
      !(u.stage == "organize" && u.phase == "prepare"))
    return {};
  // Summary progress waits for the summary's own plan.
  if (u.stage == "summary" && !job.summary_plan.get()) return {};
  // The plan must know both the stage and the phase, because the phase order and the percent below
  // are looked up in it.
  if (plan->units.empty() || !plan->has_stage(u.stage) || !plan->find_unit(u.stage, u.phase)) return {};

  const Value& attempt_value = at(job.request, "/attempt_id");
  const std::string attempt = attempt_value.is_string() ? attempt_value.get<std::string>() : std::string();
  // A memo that cannot be read costs one progress update, not the job.
  auto view = load_view(*target.writer, job.memo_id);
  if (!view) return {};
  if (at(*view, "/generation/log_attempt_id") != Value(attempt)) {
    // An older attempt writes nothing.
    journal_rejected(job, "attempt_mismatch");
    return {};
  }

  // A copy of the old record, kept to the end: the throttle, the carried-over fields and the
  // closing timing entry all compare against what was stored before this write.
  const Value stored = at(*view, "/processing_progress");
  const bool present = stored.is_object();
  const bool same_attempt = present && at(stored, "/attempt") == Value(attempt);
  const bool same_stage = same_attempt && at(stored, "/stage") == Value(u.stage);
  if (same_attempt && is_stale_progress_update(u.stage, u.state, stored)) {
    journal_rejected(job, "stale_phase");
    return {};
  }
  // Both stay empty when the stored record belongs to another attempt or stage. That switches off
  // the phase-order check, the counter comparisons, the percent floor and the timing entry, so a
  // new stage can start again from a low percent.
  std::optional<uint64_t> stored_percent;
  std::optional<std::string> stored_phase;
  if (same_stage) {
    // Capped at 99 so that a stored 100 cannot make a running update at 99 look like a step back.
    if (auto p = unsigned_of(at(stored, "/percent"))) stored_percent = std::min<uint64_t>(*p, 99);
    if (const Value& p = at(stored, "/phase"); p.is_string()) stored_phase = p.get<std::string>();
  }
  const Value& stored_state = at(stored, "/state");
  const auto stored_updated = time_of(at(stored, "/updated_at"));
  std::optional<core::SysNanos> phase_started = time_of(at(stored, "/phase_started_at"));
  // A record without a usable phase start falls back to the time of its last write. The value is
  // used further down only together with stored_phase or same_phase, so a start time from another
  // attempt does no harm.
  if (!phase_started) phase_started = stored_updated;

  // Phases may repeat or move forward in the plan's order, never back. If the plan does not know
  // the stored phase there is no order to compare, and the update goes on.
  if (stored_phase) {
    const auto now_at = plan->phase_index(u.stage, u.phase);
    const auto before_at = plan->phase_index(u.stage, *stored_phase);
    if (now_at.first && before_at.first && now_at.second < before_at.second) {
      journal_rejected(job, "stale_phase");
      return {};
    }
  }
  // Checked before the comparisons with stored counters and the percent calculation, so neither
  // sees a NaN, a negative count or a zero total.
  if (!counters_valid(u)) {
    runtime_journal::record("pipeline", "progress_invalid",
                            {{"task_id", at(job.request, "/task_id")},
                             {"memo_id", job.memo_id},
                             {"attempt_id", attempt_value},
                             {"stage", "progress"},
                             {"progress_stage", u.stage},
                             {"progress_phase", u.phase},
                             {"progress_unit", u.unit ? Value(*u.unit) : Value()},
                             {"progress_completed", json_or_null(u.completed)},
                             {"progress_total", json_or_null(u.total)},
                             {"outcome", "invalid"},
                             {"reason_code", "invalid_counter"}});
    return {};
  }
  const bool same_phase = stored_phase && *stored_phase == u.phase;
  // Within one phase the total is fixed and completed cannot fall. Moving from a total of 200 to
  // 201 is refused, while a repeat of the same completed count passes here and is left to the
  // throttle. The tolerance on the total covers floating-point rounding only.
  if (same_phase) {
    const Value& t = at(stored, "/total");
    if (t.is_number() && u.total &&
        std::abs(t.get<double>() - *u.total) >
            std::max(std::abs(t.get<double>()), 1.0) * std::numeric_limits<double>::epsilon()) {
      journal_rejected(job, "counter_total_changed");
      return {};
    }
    const Value& c = at(stored, "/completed");
    if (c.is_number() && u.completed && *u.completed < c.get<double>()) {
      journal_rejected(job, "out_of_order_counter");
      return {};
    }
  }
  // Completion is 100 whatever the counters say; a running update gets its percent from the plan's
  // view of stage and phase.
  const uint8_t percent =
      u.state == "complete" ? uint8_t{100} : processing_progress::stage_percent(*plan, u.stage, u.phase, u.completed, u.total);
  // Keeps the percent from falling within a stage, even across a change of phase: with 40 stored,
  // a running update that works out at 38 is dropped.
  if (u.state == "running" && stored_percent && percent < *stored_percent) {
    journal_rejected(job, "out_of_order_counter");
    return {};
  }
  // Stays empty when the memo has no start time; the estimate is then built without an elapsed
  // time.
  std::optional<uint64_t> elapsed;
  if (const Value& started = at(*view, "/generation/started_at"); started.is_string())
    elapsed = pipeline::millis_since_rfc3339(started.get_ref<const std::string&>(), clock);

  // Throttle: a change of phase or state, a first total or the last embedding is written at once;
  // a steady counter only when the percent moved by two points or a second passed.
  const bool changed = stored_state == Value(u.state) ? !same_phase : true;
  // A total that appears for the first time lets the front end show a real count, so it does not
  // wait for the throttle.
  const bool first_total = u.total && (!present || at(stored, "/total").is_null());
  const auto now_wall = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now());
  // A record without a readable update time counts as quiet, so it cannot hold back the next
  // write.
  const bool quiet_for_a_second =
      !stored_updated || now_wall - *stored_updated >= std::chrono::milliseconds(1000);
  // Embedding counts can move while the rounded percent stands still. count_changed lets such a
  // step through once a second has passed, and embeddings_done writes the final count at once. A
  // repeated 500 of 500 is not a change, so the last count is written immediately just once.
  bool count_changed = false, embeddings_done = false;
  if (u.stage == "organize" && u.phase == "embeddings" && u.completed) {
    const Value& c = at(stored, "/completed");
    count_changed = !c.is_number() || c.get<double>() != *u.completed;
    embeddings_done = u.total && count_changed && *u.completed == *u.total;
  }
  // With 40 stored and less than a second gone, 41 is dropped and 42 is written; after a second 41
  // is written too. A repeat of 40 with no new embedding count is dropped however long it has been
  // quiet.
  const uint64_t previous_percent = stored_percent.value_or(0);
  if (!changed && !first_total && !embeddings_done) {
    const bool moved = count_changed || percent != previous_percent;
    if (!moved || !(percent >= previous_percent + 2 || quiet_for_a_second)) return {};
  }

  uint64_t logged_percent = 0;
  if (same_stage && same_phase)
    if (auto l = unsigned_of(at(stored, "/logged_percent"))) logged_percent = std::min<uint64_t>(*l, 100);
  // Journalling is coarser than writing. With 40 last logged, a write at 44 goes unlogged and one
  // at 45 is logged.
  const bool logged = changed || first_total || embeddings_done || percent >= logged_percent + 5;

  processing_progress::EstimateInput in;
  in.stage = u.stage;
  in.phase = u.phase;
  in.percent = percent;
  in.state = u.state;
  in.completed = u.completed;
  in.total = u.total;
  in.attempt = attempt;
  in.elapsed_ms = elapsed;
  in.unit = u.unit;
  // The record is built afresh, so whatever must survive from the old one is copied over
  // explicitly below.
  Value next = processing_progress::build_progress_estimate(*plan, in, clock);
  // Finished stages carry over within one attempt; a new attempt starts with an empty list.
  // Entries that are not strings are left behind, and a stage completed twice is listed once.
  Value completed_stages = Value::array();
  if (same_attempt)
    if (const Value& list = at(stored, "/completed_stages"); list.is_array())
      for (const Value& s : list)
        if (s.is_string()) completed_stages.push_back(s);
  if (u.state == "complete" && std::find(completed_stages.begin(), completed_stages.end(), Value(u.stage)) == completed_stages.end())
    completed_stages.push_back(u.stage);
  if (!completed_stages.empty()) next["completed_stages"] = std::move(completed_stages);
  // Embeddings take their remaining time from the counters' pace. The tracker belongs to the job
  // and is changed or read under its mutex, held for this block alone.
  if (u.state == "running" && u.stage == "organize" && u.phase == "embeddings" && u.completed && u.total) {
    std::lock_guard lock(job.tracker_mu);
    if (auto eta = processing_progress::organize_eta_from_counters(job.tracker, *plan, u.phase, clock.mono_now(),
                                                                   u.completed, u.total))
      next["eta_seconds"] = *eta;
  }
  // These phases use the job's own estimate instead; the sample counts show how much of it rests
  // on real and on assumed samples.
  if (u.state == "running" && u.stage == "organize" && (u.phase == "asr" || u.phase == "prepare"))
    if (const auto eta = pipeline::eta_duration(job, clock)) {
      next["eta_seconds"] = eta->remaining_seconds;
      next["eta_samples"] = eta->estimate.samples;
      next["eta_real_samples"] = eta->estimate.real_samples;
      next["eta_assumed_samples"] = eta->estimate.assumed_samples;
    }
  // The callback expects a fraction, so 45 percent is passed as 0.45. Its place after the throttle
  // means dropped updates do not pay for the estimate.
  if (u.state == "running" && u.stage == "summary" && target.summary_remaining)
    if (const auto eta = target.summary_remaining(percent / 100.0)) {
      next["eta_seconds"] = eta->remaining_seconds;
      next["eta_samples"] = eta->initial.samples;
      next["eta_real_samples"] = eta->initial.real_samples;
      next["eta_assumed_samples"] = eta->initial.assumed_samples;
    }
  // An unlogged write keeps the old mark. With 40 logged and 42 written, the mark stays 40 and 45
  // is logged; storing 42 would push the next entry to 47, and steady small steps might never be
  // logged.
  next["logged_percent"] = logged ? uint64_t{percent} : logged_percent;
  // Later writes in a phase keep its first start time; a new phase starts at this record's own
  // update time.
  next["phase_started_at"] =
      same_stage && same_phase && phase_started ? Value(core::format_rfc3339(*phase_started)) : next["updated_at"];

  // The owned write: nothing is stored for a cancelled job or an attempt that lost the memo.
  pipeline::ProgressUpdate stored_update{Value(attempt), std::move(next)};
  TRY(pipeline::commit_progress_update(*target.writer, job, stored_update, clock));
  // The record was moved into the commit, so it has to be moved back before the journal entries
  // below read it.
  next = std::move(stored_update.progress);
  if (!stored_update.stored) {
    journal_rejected(job, "attempt_mismatch");
    return {};
  }
  // Notification follows the write, so a front end that reacts to the event finds the new record.
  // An exception from the sink is recorded in the journal and does not fail the job.
  bool emitted = false;
  if (target.events) {
    try {
      target.events("recording-progress", Value{{"id", job.memo_id}});
      emitted = true;
    } catch (...) {
      // The memo is written; the front end reads it at its next event.
    }
  }
  // Failed notifications are journalled each time, successful ones just for logged updates.
  if (!emitted || logged)
    runtime_journal::record("pipeline", "progress_notification_emitted",
                            {{"task_id", at(job.request, "/task_id")},
                             {"memo_id", job.memo_id},
                             {"attempt_id", attempt_value},
                             {"stage", "progress"},
                             {"progress_stage", u.stage},
                             {"progress_phase", u.phase},
                             {"outcome", emitted ? "complete" : "failed"}});
  const Value duration = at(*view, "/duration").is_number() ? at(*view, "/duration") : Value();
  if (logged)
    runtime_journal::record("pipeline", "progress",
                            {{"task_id", at(job.request, "/task_id")},
                             {"memo_id", job.memo_id},
                             {"attempt_id", attempt_value},
                             {"stage", "progress"},
                             {"progress_stage", u.stage},
                             {"progress_phase", u.phase},
                             {"progress_percent", percent},
                             {"progress_estimate", true},
                             {"progress_calibrated", at(next, "/calibrated")},
                             {"progress_unit", u.unit ? Value(*u.unit) : Value()},
                             {"progress_completed", json_or_null(u.completed)},
                             {"progress_total", json_or_null(u.total)},
                             {"duration_seconds", duration},
                             {"eta_seconds", at(next, "/eta_seconds")},
                             {"outcome", u.state}});
  // How long the phase that just ended took.
  if (stored_phase && changed && phase_started && now_wall >= *phase_started)
    runtime_journal::record(
        "pipeline", "progress_timing",
        {{"task_id", at(job.request, "/task_id")},
         {"memo_id", job.memo_id},
         {"attempt_id", attempt_value},
         {"stage", "progress"},
         {"progress_stage", u.stage},
         {"progress_phase", *stored_phase},
         {"progress_route", plan->route},
         {"progress_calibrated", processing_progress::stage_measured(*plan, u.stage)},
         {"progress_completed", at(stored, "/completed")},
         {"progress_total", at(stored, "/total")},
         {"progress_unit", at(stored, "/unit")},
         {"duration_ms",
          static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now_wall - *phase_started).count())},
         {"duration_seconds", duration},
         {"outcome", "observed"}});
  return {};
}

// Skips the write when the memo already shows this phase running for this attempt, so re-entering
// a phase does not replace its counters with a record that has none. If the memo cannot be read,
// the full path decides.
core::Status report_progress(const ProgressTarget& target, pipeline::ProcessingJob& job, std::string_view stage,
                             std::string_view phase) {
  if (target.writer) {
    if (auto view = load_view(*target.writer, job.memo_id)) {
      const Value& p = at(*view, "/processing_progress");
      if (at(p, "/attempt") == at(job.request, "/attempt_id") && at(p, "/stage") == Value(stage) &&
          at(p, "/phase") == Value(phase) && at(p, "/state") == "running")
        return {};
    }
  }
  return apply_progress_update(target, job, ProgressUpdate{stage, phase, std::nullopt, std::nullopt, std::nullopt, "running"});
}

}  // namespace processing

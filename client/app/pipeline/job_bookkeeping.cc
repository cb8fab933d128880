/*
 * Keeps the retry record of failed automatic attempts, journals a progress plan and answers
 * whether a request leads to a summary. A failure is counted by loading, editing and saving the
 * memo under one writer lock; the processing journal and the log event follow once the lock is
 * gone. The summary test depends on the request alone, and the stage planning of a new attempt
 * relies on it too.
 */
#include "pipeline/job_bookkeeping.h"

#include <chrono>

#include "core/journal.h"
#include "core/time.h"
#include "pipeline/json_lookup.h"
#include "processing_progress/log_event.h"
#include "workspace_database/record_store.h"

namespace pipeline {

using core::json::Value;

namespace {

using core::json::text_or_empty;

// The next attempt number of the automatic operation `operation`, from the stored record.
uint64_t next_attempt(const Value& record, const std::string& operation) {
  const Value& stored = json_lookup::at(record, "/attempts");
  // Despite its name this ends up as the stored count plus one. A missing, negative or non-integer
  // count yields 1.
  uint64_t previous = 1;
  if (stored.is_number_unsigned()) previous = stored.get<uint64_t>() + 1;
  else if (stored.is_number_integer() && stored.get<int64_t>() >= 0) previous = static_cast<uint64_t>(stored.get<int64_t>()) + 1;
  // A different operation starts over at 1, so failures of an earlier one do not use up its
  // retries.
  return text_or_empty(json_lookup::at(record, "/operation_id")) == operation ? previous : 1;
}

}  // namespace

void record_auto_attempt_failure(workspace_database::WorkspaceWriter& writer, std::string_view memo_id,
                                 std::string_view reason_code, const core::Clock& clock,
                                 const ProcessingJournal& journal) {
  // Clamped because a clock set before 1970 would otherwise wrap to a huge unsigned time.
  const uint64_t now = static_cast<uint64_t>(
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count()));
  uint64_t count = 0;
  if (auto guard = workspace_database::lock_writer_checked(writer)) {
    if (auto memo = workspace_database::load_record(guard->connection(), "memo", memo_id);
        memo && json_lookup::at(*memo, "/deleted_at").is_null()) {
      const std::string operation = text_or_empty(json_lookup::at(*memo, "/auto_processing/operation_id"));
      const uint64_t attempt = next_attempt(json_lookup::at(*memo, "/auto_retry"), operation);
      // Attempts 1 and 2 shift 60 by 0 and 1 places, which gives 60 and 120; from the third on the
      // shift is skipped and next_at is 0.
      const bool exhausted = attempt >= 3;
      (*memo)["auto_retry"] = {{"attempts", attempt},
                               {"next_at", exhausted ? 0 : now + (60ull << (attempt - 1))},
                               {"exhausted", exhausted},
                               {"failed_at", now},
                               {"last_reason", reason_code},
                               {"operation_id", operation}};
      (*memo)["updated_at"] = core::now_rfc3339(clock);
      // Set before the save, so the log event carries the attempt number even if the write fails.
      // It stays 0 when the lock is not obtained or the memo is unreadable or deleted.
      count = attempt;
      if (workspace_database::save_record(guard->connection(), "memo", *memo)) {
        guard->release();
        journal_processing(journal, *memo);
      }
    }
  }
  processing_progress::emit_log_event("warn", "pipeline", "auto_attempt_failed",
                                      Value{{"memo_id", memo_id}, {"reason_code", reason_code}, {"count", count}});
}

void log_progress_plan(const ProcessingJob& job, const processing_progress::ProgressPlan& plan,
                       std::string_view stage) {
  uint64_t total = 0;
  for (const auto& unit : plan.units)
    if (unit.stage == stage) ++total;
  // The text length is recorded for the summary stage alone; other stages carry null there, as
  // does the duration when the plan has no audio length.
  runtime_journal::record("pipeline", "progress_plan",
                          Value{{"task_id", json_lookup::at(job.request, "/task_id")},
                                {"memo_id", job.memo_id},
                                {"attempt_id", json_lookup::at(job.request, "/attempt_id")},
                                {"stage", "progress"},
                                {"progress_stage", stage},
                                {"progress_route", plan.route},
                                {"progress_calibrated", processing_progress::stage_measured(plan, stage)},
                                {"progress_unit", "phase_budget"},
                                {"progress_total", total},
                                {"duration_seconds", plan.audio_seconds ? Value(*plan.audio_seconds) : Value()},
                                {"count", stage == "summary" ? Value(plan.text_chars) : Value()},
                                {"outcome", "admitted"}});
}

bool request_wants_summary(const Value& request) {
  auto is = [&](const char* pointer, bool value) {
    const Value& v = json_lookup::at(request, pointer);
    return v.is_boolean() && v.get<bool>() == value;
  };
  // The veto is tested first, so summary_after_transcript false beats auto_summarize true. A
  // missing key is no veto.
  if (is("/summary_after_transcript", false)) return false;
  return is("/auto_summarize", true) || is("/summary_requested", true) || is("/manual_summary_after_transcript", true);
}

}  // namespace pipeline

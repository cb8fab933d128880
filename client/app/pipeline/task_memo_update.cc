/*
 * Writes the processing status of a running task into its stored memo. The two status publishers
 * refuse a cancelled job, record a diagnostics event, then hand an edit to update_memo_under_task,
 * which locks the writer, checks ownership and stores either the changed members or the whole
 * record. The journal is called last, so a refused or failed write is not journaled.
 */
#include "pipeline/task_memo_update.h"

#include <algorithm>
#include <array>

#include "analytics/processing.h"
#include "core/error.h"
#include "core/time.h"
#include "pipeline/json_lookup.h"
#include "workspace_database/memo_projections.h"
#include "workspace_database/record_store.h"

namespace pipeline {
namespace {

using core::json::Value;

// A memo moved to the Trash is not owned by any task any more.
core::Status check_owner(const Value& memo, const TaskRef& job) { return check_task_owns_recording(memo, job.task_id); }

// A job without a cancel flag counts as not cancelled; with one, any nonzero value stops it.
bool task_cancelled(const TaskRef& job) { return job.cancel && job.cancel->load() != 0; }

}  // namespace

// Callers get here after their save and then return success, so an exception let through would
// make a stored change look failed. The early return is needed because calling an empty
// std::function throws.
void journal_processing(const ProcessingJournal& journal, const Value& memo) {
  if (!journal) return;
  try {
    journal(memo);
  } catch (...) {
  }
}

core::Status check_task_owns_recording(const Value& memo, std::string_view task_id) {
  // For task "t1" an id of "t1" passes, while "t0", null or a number fails. The string test must
  // precede get_ref, which needs a string.
  const Value& id = json_lookup::at(memo, "/generation/id");
  // Compared as JSON values: a request without a task id owns a memo whose generation has none.
  const bool same = task_id.empty() ? id.is_null() : id.is_string() && id.get_ref<const std::string&>() == task_id;
  if (!same || !json_lookup::at(memo, "/deleted_at").is_null())
    return core::fail(std::string(storage::kTaskLostOwnership));
  return {};
}

core::Status check_cancelled(const std::atomic<int32_t>& flag) {
  if (flag.load() != 0) return core::fail(std::string(kProcessingCancelled));
  return {};
}

core::Status update_memo_under_task(workspace_database::WorkspaceWriter& writer, const TaskRef& job,
                                    std::vector<std::string> extra_keys, bool light_allowed, const MemoEdit& edit,
                                    const core::Clock& clock) {
  auto guard = TRY(workspace_database::lock_writer_checked(writer));
  auto& conn = guard.connection();
  std::vector<std::string> keys = {"id", "deleted_at", "generation", "status", "recorder_device_id",
                                   "recorder_transcription_state", "recorder_summary_state", "error"};
  keys.insert(keys.end(), extra_keys.begin(), extra_keys.end());
  // std::unique drops only adjacent duplicates, so the sort comes first. The status publishers
  // repeat "status" and "generation", so their 8 + 4 keys shrink to 10.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  auto light = TRY(storage::load_memo_meta_fields(conn, job.memo_id, keys));
  TRY(check_owner(light.fields, job));

  // An unset callback closes the light path, and so does one that answers true. An error from the
  // callback ends the update; it does not fall back to the full record.
  bool use_light = light_allowed && !light.needs_full_memo && job.has_integrity_record;
  if (use_light) use_light = !TRY(job.has_integrity_record(conn, job.memo_id));
  if (use_light) {
    Value edited = light.fields;
    edit(edited);
    // The edit ran on a copy, so light.fields still holds the old values. If only status differs,
    // changed holds status alone. The loop visits members present after the edit, so an edit must
    // clear a member by storing null, not by erasing it.
    Value changed = Value::object();
    for (auto it = edited.begin(); it != edited.end(); ++it) {
      auto before = light.fields.find(it.key());
      if (before == light.fields.end() || !core::json::strict_equal(*before, *it)) changed[it.key()] = *it;
    }
    TRY(storage::memo_save_worker_fields(conn, job.memo_id, Value(job.task_id), changed, clock));
    guard.release();
    journal_processing(job.journal, edited);
    return {};
  }
  Value memo = TRY(workspace_database::load_record(conn, "memo", job.memo_id));
  // This is a second read, so ownership is checked again on the very value that will be edited and
  // saved.
  TRY(check_owner(memo, job));
  edit(memo);
  memo["updated_at"] = core::now_rfc3339(clock);
  TRY(workspace_database::save_record(conn, "memo", memo));
  guard.release();
  journal_processing(job.journal, memo);
  return {};
}

core::Status publish_transcription_status(workspace_database::WorkspaceWriter& writer, const TaskRef& job,
                                          std::string_view status, std::string_view text,
                                          std::optional<uint64_t> progress, const core::Clock& clock) {
  if (task_cancelled(job)) return core::fail(std::string(kProcessingCancelled));
  // This phase goes to the diagnostics event only; the memo gets the status itself as its
  // generation phase. "transcribing" with a text such as "Loading model" is recorded as "load",
  // with other text as "infer".
  const std::string_view phase = status == "transcribing" ? (text.starts_with("Loading ") ? "load" : "infer")
                                 : status == "diarizing"  ? "speakers"
                                 : status == "checking"   ? "prepare"
                                                          : "other";
  analytics_processing::record_processing_event(job.task_id, "transcription", phase);
  // "Transcribing 40%" with progress 40 stores 40; "Loading model" with 40 stores null, which
  // clears an earlier number.
  const bool numbered = status == "transcribing" && text.size() > 12 && text.starts_with("Transcribing ") && progress;
  return update_memo_under_task(
      writer, job, {"status", "step", "progress", "generation"}, true,
      [&](Value& memo) {
        memo["status"] = status;
        memo["step"] = text;
        memo["progress"] = numbered ? Value(*progress) : Value(nullptr);
        // A job with an empty task id can own a memo that has no generation object, so one is made
        // before the phase is set.
        if (!memo["generation"].is_object()) memo["generation"] = Value::object();
        memo["generation"]["phase"] = status;
      },
      clock);
}

std::optional<std::string_view> summary_progress_phase(std::string_view text, bool cloud) {
  if (text == "Loading local summary model") return "prepare";
  if (text == "Saving summary") return "save";
  if (!cloud || text.size() <= 8) return std::nullopt;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kPrefixes = {{
      {"Checking transcript context", "scan"},
      {"Checking decisions and conditions", "scan"},
      {"Writing summary", "draft"},
      {"Retrying summary generation", "draft"},
      {"Correcting summary language", "draft"},
      {"Listing action items", "review"},
      {"Retrying action items", "review"},
      {"Writing overview", "overview"},
      {"Consolidating summary section", "merge"},
      {"Repairing consolidated", "merge"},
      {"Checking document structure", "structure"},
      {"Repairing document structure", "structure"},
      {"Repairing correction evidence structure", "structure"},
      {"Checking graph relationships", "visuals"},
      {"Extracting component groups", "visuals"},
      {"Selecting optional visuals", "visuals"},
      {"Optional ", "visuals"},
  }};
  // No prefix here begins another, so the order of the entries does not affect the result.
  for (const auto& [prefix, phase] : kPrefixes)
    if (text.starts_with(prefix)) return phase;
  return std::nullopt;
}

core::Result<std::optional<std::string_view>> publish_summary_status(workspace_database::WorkspaceWriter& writer,
                                                                     const TaskRef& job, std::string_view text,
                                                                     bool cloud_summary, const core::Clock& clock) {
  if (task_cancelled(job)) return core::fail(std::string(kProcessingCancelled));
  // Event phases are not progress phases: "Loading local summary model" is "load" here but
  // "prepare" in summary_progress_phase.
  analytics_processing::record_processing_event(job.task_id, "summary",
                                                text == "Saving summary"                ? "save"
                                                : text == "Loading local summary model" ? "load"
                                                                                        : "infer");
  // A failed update returns here, so a job that lost its memo gets no progress phase back.
  TRY(update_memo_under_task(
      writer, job, {"status", "step", "progress", "generation"}, true,
      [&](Value& memo) {
        memo["status"] = "summarizing";
        memo["step"] = text;
        memo["progress"] = nullptr;
        if (!memo["generation"].is_object()) memo["generation"] = Value::object();
        memo["generation"]["phase"] = text;
      },
      clock));
  return summary_progress_phase(text, cloud_summary);
}

}  // namespace pipeline

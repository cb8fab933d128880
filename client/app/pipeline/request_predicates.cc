/*
 * Decides, from the JSON of a memo and of a request, whether a summary was asked for or may follow
 * on its own, whether speaker work can resume or is unsettled, and which language or snapshot id
 * applies. The automatic-summary permission builds on the test for an explicit request. Functions
 * that take a `known` or `chosen` value return it unchanged and look further only when it is
 * empty, so callers can chain sources in order of precedence. Members of an unexpected type count
 * as not given.
 */
#include "pipeline/request_predicates.h"

#include "core/unicode.h"
#include "pipeline/json_lookup.h"
#include "processing_status/busy_status.h"
#include "workspace_database/record_store.h"

namespace pipeline {
namespace {

using core::json::Value;

using json_lookup::at;
using json_lookup::one_of;

// The string check comes before get, which throws on another type; a stored null or number
// therefore gives none.
std::optional<std::string> snapshot_member(std::optional<std::string> known, const std::optional<Value>& stored,
                                           const char* pointer) {
  if (known) return known;
  if (!stored) return std::nullopt;
  const Value& v = at(*stored, pointer);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

}  // namespace

// The tests run in order of precedence. A boolean summary_requested_manually is final, false
// included: with it false and summary_requested true, the answer is false.
bool summary_requested_explicitly(const Value& memo, const Value& request) {
  if (const Value& manual = at(request, "/summary_requested_manually"); manual.is_boolean()) return manual.get<bool>();
  if (at(request, "/manual_summary_after_transcript") == true) return true;
  // On a merged memo in "diarize" mode this flag alone is not an explicit request; the decision
  // then falls to the memo's own explicit_summary.
  if (at(request, "/summary_requested") == true &&
      !(at(memo, "/merged") == true && at(memo, "/processing_request/mode") == "diarize"))
    return true;
  const Value& explicit_summary = at(memo, "/auto_processing/explicit_summary");
  return explicit_summary.is_boolean() && explicit_summary.get<bool>();
}

std::optional<bool> memo_auto_summary_permission(
    const Value& memo, const Value& request,
    const std::function<std::optional<bool>(std::string_view device_id)>& device_setting) {
  if (summary_requested_explicitly(memo, request)) return true;
  // A missing auto_summarize gives false here, not none, so a local import never falls through to
  // the preference.
  if (at(memo, "/auto_processing/local_import") == true) return at(memo, "/auto_processing/auto_summarize") == true;
  const Value& device = at(memo, "/recorder_device_id");
  if (device.is_string() || at(memo, "/recorder_source_identity").is_string()) {
    // A recording known only by its source identity asks with an empty device id. Without a
    // callback the setting stays unset, which the next line turns into yes.
    const std::optional<bool> setting =
        device_setting ? device_setting(device.is_string() ? device.get_ref<const std::string&>() : "") : std::nullopt;
    return setting.value_or(true);
  }
  return std::nullopt;
}

// `requested` wins whenever it is set. Unset, it counts as yes for a memo in "waiting-transcript"
// when waiting is allowed, and as no otherwise.
bool summary_waits_for_transcript(const Value& memo, std::optional<bool> requested, bool waiting_allowed) {
  if (waiting_allowed && at(memo, "/auto_processing/summary") == "waiting-transcript") return requested.value_or(true);
  return requested.value_or(false);
}

// Deleted, stopped and busy memos and those without a complete transcript are refused first. After
// that there are two ways in: a stage that waits for its model and is marked to resume, or a
// merged memo whose reconstruction was left at its speaker stage.
bool speaker_stage_resumable(const Value& memo) {
  if (!at(memo, "/deleted_at").is_null() || at(memo, "/processing_stopped") == true) return false;
  const Value& status = at(memo, "/status");
  if (status.is_string() && is_busy_status(status.get<std::string>())) return false;
  if (at(memo, "/asr_complete") != true) return false;
  const Value& state = at(memo, "/speaker_diarization/state");
  if (state == "waiting-model" && at(memo, "/speaker_diarization/resume_when_ready") == true) return true;
  // All five conditions must hold together. The strings are compared exactly, and the
  // reconstruction stage spells its waiting value with underscores, unlike the diarisation state
  // above.
  return at(memo, "/merged") == true && at(memo, "/recorder_reconstruction_intent/enabled") == true &&
         status == "waiting_speakers" &&
         one_of(at(memo, "/recorder_reconstruction/speaker_stage"), {"waiting_for_model", "pending", "running"}) &&
         state == "pending";
}

bool view_speaker_stage_unsettled(const Value& view) {
  if (at(view, "/provenance/asr/profile") == "cloud") return false;
  return one_of(at(view, "/speaker_diarization/state"), {"failed", "pending", "running", "cancelled", "waiting-model"});
}

std::optional<Value> failed_speaker_stage(const std::optional<Value>& memo) {
  if (memo && at(*memo, "/speaker_diarization/state") == "failed") return memo;
  return std::nullopt;
}

// Entries are compared by position, so swapping two segments with different attributions counts as
// a change. A value that is not an array has length 0, so null against an empty array is no
// change.
bool speaker_attribution_changed(const Value& before, const Value& after) {
  const size_t n = before.is_array() ? before.size() : 0;
  const size_t m = after.is_array() ? after.size() : 0;
  if (n != m) return true;
  for (size_t i = 0; i < n; ++i)
    if (!core::json::strict_equal(at(before[i], "/speaker_attribution"), at(after[i], "/speaker_attribution")))
      return true;
  return false;
}

// Only these exact tags pass; "en-US" gives none.
std::optional<std::string> supported_speaker_label_locale(const std::optional<std::string>& locale) {
  if (locale && (*locale == "zh-CN" || *locale == "en" || *locale == "ru")) return locale;
  return std::nullopt;
}

std::optional<std::string> requested_summary_language(std::optional<std::string> chosen, const Value& request) {
  if (chosen) return chosen;
  const Value& v = at(request, "/summary_language");
  if (!v.is_string()) return std::nullopt;
  // `trimmed` is a view into the request's own string, so it is copied on return. Text of only
  // white space counts as no choice.
  const std::string_view trimmed = core::unicode::trim(v.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> snapshot_attempt_id(std::optional<std::string> known, const std::optional<Value>& stored) {
  return snapshot_member(std::move(known), stored, "/snapshot/attempt_id");
}

std::optional<std::string> snapshot_task_id(std::optional<std::string> known, const std::optional<Value>& stored) {
  return snapshot_member(std::move(known), stored, "/snapshot/task_id");
}

// A `chosen` value is returned before the lock is taken and is not checked against the list below;
// only the stored preference is.
std::optional<std::string> default_summary_language(std::optional<std::string> chosen,
                                                    workspace_database::WorkspaceWriter& writer) {
  if (chosen) return chosen;
  auto guard = workspace_database::lock_writer_checked(writer);
  if (!guard) return std::nullopt;
  auto prefs = workspace_database::load_record(guard->connection(), "preferences", "preferences");
  if (!prefs) return std::nullopt;
  const Value& v = at(*prefs, "/default_summary_language");
  if (one_of(v, {"auto", "English", "简体中文", "Русский", "日本語", "follow-interface"})) return v.get<std::string>();
  return std::nullopt;
}

}  // namespace pipeline

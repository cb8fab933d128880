/*
 * Turns what other subsystems report about model calls, imports, exports, recordings, processing
 * jobs and diagnostics into SDK events, which all leave through record_sdk_event. Each error event
 * carries a report plan that names what is missing as a gap, and the transcription and summary
 * successes carry one built from the memo. Analytics is fed on the side when an instance exists,
 * and exports are also written to the runtime journal. Starts and ends are joined by ids: the
 * caller's own for imports and recordings, a returned one for exports, and the calling thread's
 * table for model calls.
 */
#include "diagnostic_bridge/events.h"

#include <array>
#include <utility>

#include "analytics/analytics.h"
#include "analytics/processing.h"
#include "core/journal.h"
#include "core/uuid.h"
#include "diagnostic_bridge/correlation_ids.h"
#include "diagnostic_bridge/error_class.h"
#include "diagnostic_bridge/report_plan.h"
#include "diagnostic_bridge/sdk_start.h"

namespace diagnostic_bridge {
namespace {

using diagnostic_sdk::Correlation;
using diagnostic_sdk::ReportPlan;
using diagnostic_sdk::ReportTrigger;
using core::json::member;

// Exact, case-sensitive labels. The phase cannot be derived from the label: "Repairing
// consolidated section" gives repairing_summary_section. Keep the size in step with the entries:
// one entry too many does not compile, and one too few leaves an empty pair that would match an
// empty label with an empty phase.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kModelCallPhases{{
    {"summary", "summary"},
    {"mindmap", "mindmap"},
    {"Writing summary", "writing_summary"},
    {"Writing overview", "writing_overview"},
    {"Listing action items", "listing_action_items"},
    {"Retrying action items", "retrying_action_items"},
    {"Selecting optional visuals", "selecting_optional_visuals"},
    {"Extracting component groups", "extracting_component_groups"},
    {"Retrying summary generation", "retrying_summary_generation"},
    {"Checking graph relationships", "checking_graph_relationships"},
    {"Consolidating summary section", "consolidating_summary_section"},
    {"Reviewing commitment evidence", "reviewing_commitment_evidence"},
    {"Repairing consolidated section", "repairing_summary_section"},
    {"Checking decisions and conditions", "checking_decisions"},
    {"Repairing correction evidence structure", "repairing_correction_evidence"},
}};

// Callers build the plan in a statement of its own, before they move ids into record_sdk_event.
// Inside that call the order of the arguments is unspecified, and the plan could read ids already
// moved from.
ReportPlan error_plan(const Correlation& ids, std::string gap) {
  return ReportPlan::make(ReportTrigger::Error).ids(ids).gap(std::move(gap));
}

Correlation memo_and_operation(std::string_view memo_id, std::string_view operation_id) {
  return Correlation{}.memo(memo_id).operation(operation_id);
}

std::string text_member(const Json& object, const char* key) { return core::json::member_text(object, key); }

// A value that is no array, such as null, counts as 0 rather than failing.
uint64_t array_size(const Json& value) { return value.is_array() ? value.size() : 0; }

// The memo's own id, or empty.
std::string memo_id_of(const Json& memo) { return text_member(memo, "id"); }

// The task's ids and the memo's; without a task the memo stands for the operation.
Correlation memo_task_correlation(const std::optional<std::string>& task_id, std::string_view memo_id) {
  const std::string memo(memo_id);
  // The memo id goes in twice, as the memo and as the operation: with no task and memo "m1" both
  // are "m1".
  return task_correlation(task_id, memo, memo);
}

}  // namespace

// A label missing from the table still gets a phase: "Summary" with a capital differs from
// "summary" and gives summary_model_call.
std::string model_call_phase(std::string_view label) {
  for (const auto& [text, phase] : kModelCallPhases)
    if (label == text) return std::string(phase);
  return "summary_model_call";
}

void record_pipeline_event(std::string_view task_id, std::string_view memo_id, std::string_view status,
                           std::string_view label, std::string_view model, std::optional<std::string_view> detail) {
  // Must come before correlation_id, which takes the stored id out on any word but "started".
  // Without this return an intermediate status would use up the id, and the real end would get a
  // fresh one that no longer matches its start.
  if (status != "failed" && status != "finished" && status != "started") return;
  // Only the exact label "mindmap" makes the kind mindmap; every other label counts as summary,
  // while the phase keeps the finer distinction.
  Json fields{{"model", model}, {"kind", label == "mindmap" ? "mindmap" : "summary"}, {"phase", model_call_phase(label)}};
  if (detail) fields["status"] = *detail;
  // Start and end must agree on all three parts, and run on the same thread, to share an attempt
  // id: task t1, memo m1 and "Writing summary" give "t1:m1:Writing summary". A second start with
  // the same key replaces the first one's id.
  std::string key = std::string(task_id) + ":" + std::string(memo_id) + ":" + std::string(label);
  const std::string attempt = correlation_id(key, status);
  Correlation ids = task_correlation(std::string(task_id), std::string(memo_id), std::nullopt).attempt(attempt);
  // A failure is the one status sent as an error with a plan. Its reason is the fixed word
  // "model"; the caller's detail goes into the status field unclassified.
  if (status == "failed") {
    auto plan = error_plan(ids, "model_call_failed");
    record_sdk_event("error", "model_call", "failed", "failed", "model", std::move(ids), std::move(fields),
                     std::move(plan));
    return;
  }
  record_sdk_event("info", "model_call", std::string(status), "observed", std::nullopt, std::move(ids),
                   std::move(fields));
}

void record_import_begin(std::string_view operation_id, std::string_view kind, uint64_t bytes) {
  // The failed and cancelled recorders build the same "import:" key from the operation id, so a
  // change to the prefix must be made in all three.
  if (auto a = analytics::instance()) a->mark_started("import:" + std::string(operation_id));
  record_sdk_event("info", "import", "begin", std::nullopt, std::nullopt, Correlation{}.operation(operation_id),
                   Json{{"kind", kind}, {"bytes", bytes}});
}

void record_import_failed(const std::optional<std::string>& operation_id, const std::optional<std::string>& memo_id,
                          std::string_view message) {
  // The SDK gets this class, while analytics gets its own code from normalize_error_code, so the
  // two may name one failure differently.
  const std::string cls = error_class(message);
  // The analytics key needs the operation id, so a failure without one is left out there; the SDK
  // event is still recorded.
  if (operation_id)
    if (auto a = analytics::instance())
      a->record_audio_import_finished("import:" + *operation_id, "failed", 0, std::nullopt, "other",
                                      analytics::normalize_error_code(message));
  Correlation ids = task_correlation(std::nullopt, memo_id, operation_id);
  auto plan = error_plan(ids, "import_not_committed");
  record_sdk_event("error", "import", "failed", "failed", cls, std::move(ids), Json{{"error_class", cls}},
                   std::move(plan));
}

// Makes the operation id itself and returns it. The caller must hand it to the failed or succeeded
// recorder, or the export's journal entries and SDK events cannot be joined.
std::string record_export_started(std::string_view kind, std::string_view format, std::string_view memo_id) {
  std::string operation_id = core::new_uuid_v4();
  const std::string label = export_format_label(format);
  runtime_journal::record("export", "export_started",
                          Json{{"kind", kind}, {"format", label}, {"memo_id", memo_id}, {"operation_id", operation_id}});
  record_sdk_event("info", "export", "started", std::nullopt, std::nullopt, memo_and_operation(memo_id, operation_id),
                   Json{{"kind", kind}, {"format", label}});
  return operation_id;
}

void record_export_failed(std::string_view kind, std::string_view format, std::string_view memo_id,
                          std::string_view operation_id, std::string_view message, std::string_view publication_state,
                          std::string_view cleanup_state) {
  // Analytics takes its own format word, not the label used below: "mindmap.md" is "other" here
  // and "md" in the journal and the SDK event.
  if (auto a = analytics::instance()) a->record_result(kind, "export", false, analytics_format(format));
  // Computed once, so the journal's reason_code, the SDK reason and the error_class field agree.
  const std::string cls = error_class(message);
  const std::string label = export_format_label(format);
  runtime_journal::record("export", "export_failed",
                          Json{{"kind", kind},
                               {"format", label},
                               {"memo_id", memo_id},
                               {"operation_id", operation_id},
                               {"outcome", "failed"},
                               {"reason_code", cls},
                               {"publication_state", publication_state},
                               {"cleanup_state", cleanup_state}});
  Correlation ids = memo_and_operation(memo_id, operation_id);
  auto plan = error_plan(ids, "export_failed");
  record_sdk_event("error", "export", "failed", "failed", cls, std::move(ids),
                   Json{{"kind", kind},
                        {"format", label},
                        {"error_class", cls},
                        {"publication_state", publication_state},
                        {"cleanup_state", cleanup_state}},
                   std::move(plan));
}

void record_export_succeeded(std::string_view kind, std::string_view format, std::string_view memo_id,
                             std::string_view operation_id) {
  // The format is mapped as in the failure case, so both results of one export fall under the same
  // analytics word.
  if (auto a = analytics::instance()) a->record_result(kind, "export", true, analytics_format(format));
  const std::string label = export_format_label(format);
  runtime_journal::record("export", "export_succeeded",
                          Json{{"kind", kind},
                               {"format", label},
                               {"memo_id", memo_id},
                               {"operation_id", operation_id},
                               {"outcome", "complete"}});
  record_sdk_event("info", "export", "succeeded", "succeeded", "complete", memo_and_operation(memo_id, operation_id),
                   Json{{"kind", kind}, {"format", label}});
}

// Only default_ai_model is read from the preferences; the other fields come from facts, with
// live_model filled from the batch model.
void record_model_selection(const Json& preferences, const BatchModelFacts& facts) {
  const Json& default_model = member(preferences, "default_ai_model");
  Json fields{{"batch_model", facts.batch_model},
              {"batch_model_fixed", facts.fixed},
              {"batch_model_fallback", facts.fallback},
              {"live_model", facts.batch_model},
              {"model_id", facts.answer_model},
              {"default_ai_model", default_model}};
  record_sdk_event("info", "model_selection", "selected", std::nullopt, std::nullopt, Correlation{}, std::move(fields));
}

// A cancellation is a warning without a plan. There is no message to classify, so analytics gets
// the fixed code "other".
void record_import_cancelled(std::string_view import_id) {
  if (auto a = analytics::instance())
    a->record_audio_import_finished("import:" + std::string(import_id), "cancelled", 0, std::nullopt, std::nullopt,
                                    "other");
  record_sdk_event("warn", "import", "cancelled", "cancelled", "cancelled", Correlation{}.operation(import_id),
                   Json::object());
}

// Records the SDK event alone; unlike the failed and cancelled ends, it adds no analytics record.
void record_import_committed(std::string_view operation_id, std::string_view memo_id, uint64_t bytes) {
  record_sdk_event("info", "import", "committed", std::nullopt, std::nullopt, memo_and_operation(memo_id, operation_id),
                   Json{{"kind", "audio"}, {"bytes", bytes}});
}

void record_recording_started(std::string_view recording_id) {
  // The stopped and failed recorders use the same "recording:" key, so they must be given this
  // same recording id.
  if (auto a = analytics::instance()) a->mark_started("recording:" + std::string(recording_id));
  record_sdk_event("info", "recording", "started", std::nullopt, std::nullopt, Correlation{}.operation(recording_id),
                   Json{{"kind", "capture"}, {"sample_rate", 16000}});
}

void record_recording_stopped(std::string_view recording_id, std::string_view memo_id, uint64_t samples,
                              std::string_view input_source) {
  if (auto a = analytics::instance())
    a->record_recording_finished("recording:" + std::string(recording_id), "success", double(samples) / 48000.0,
                                 std::string(input_source), std::nullopt);
  record_sdk_event("info", "recording", "stopped", std::nullopt, std::nullopt,
                   memo_and_operation(memo_id, recording_id), Json{{"samples", samples}});
}

void record_summary_requested(const std::optional<std::string>& task_id, std::string_view memo_id,
                              std::string_view mode) {
  record_sdk_event("info", "summary", "requested", std::nullopt, std::nullopt,
                   memo_task_correlation(task_id, memo_id),
                   Json{{"mode", mode}, {"kind", "summary"}});
}

void record_transcription_requested(const std::optional<std::string>& task_id, std::string_view memo_id,
                                    std::string_view mode) {
  record_sdk_event("info", "transcription", "requested", std::nullopt, std::nullopt,
                   memo_task_correlation(task_id, memo_id), Json{{"mode", mode}, {"kind", "asr"}});
}

void record_transcription_succeeded(const Json& memo, std::string_view task_id) {
  analytics_processing::record_processing_finished(task_id, "transcription", "success", "none", memo);
  Correlation ids = memo_task_correlation(std::string(task_id), memo_id_of(memo));
  // Reads ids before they are moved into the event below; keep this order.
  auto plan = memo_report_plan("transcription_succeeded", memo, ids);
  const Json& asr = member(member(memo, "provenance"), "asr");
  Json fields{{"model", member(asr, "model")},
              {"runtime", member(asr, "runtime")},
              {"runtime_version", member(asr, "runtime_version")},
              {"segment_count", array_size(member(memo, "segments"))}};
  record_sdk_event("info", "transcription", "succeeded", "succeeded", "complete", std::move(ids), std::move(fields),
                   std::move(plan));
}

void record_summary_succeeded(const Json& memo, std::string_view task_id) {
  analytics_processing::record_processing_finished(task_id, "summary", "success", "none", memo);
  Correlation ids = memo_task_correlation(std::string(task_id), memo_id_of(memo));
  auto plan = memo_report_plan("summary_succeeded", memo, ids);
  // Stays null when no summary has the task's id, and the event then carries a null model rather
  // than lacking the field.
  Json model;
  // The summary is found by the task's id, and the first match decides. is_string has to be asked
  // before get_ref, which throws on a value of another type.
  if (const Json& summaries = member(memo, "summaries"); summaries.is_array())
    for (const Json& d : summaries)
      if (const Json& id = member(d, "id"); id.is_string() && id.get_ref<const std::string&>() == task_id) {
        model = member(member(d, "provenance"), "model");
        break;
      }
  Json fields{{"model", std::move(model)}, {"kind", "summary"}, {"revision", member(memo, "revision")}};
  record_sdk_event("info", "summary", "succeeded", "succeeded", "complete", std::move(ids), std::move(fields),
                   std::move(plan));
}

// Accepts whole numbers from zero up, whether the JSON value holds them as signed or unsigned: 512
// gives 512, while -1, 512.0 and "512" give 0. The sign is checked before the cast, since -1 would
// otherwise become a huge count.
uint64_t exported_bundle_bytes(const Json& result) {
  const Json& size = member(result, "size_bytes");
  if (size.is_number_unsigned()) return size.get<uint64_t>();
  if (size.is_number_integer() && size.get<int64_t>() >= 0) return static_cast<uint64_t>(size.get<int64_t>());
  return 0;
}

void record_diagnostics_exported(uint64_t bytes) {
  record_sdk_event("info", "diagnostics", "exported", "succeeded", "complete", Correlation{}, Json{{"bytes", bytes}});
}

void record_diagnostics_preview(uint64_t bytes, uint64_t count, const Json& extra) {
  // The extra fields take part only under the conditions of merge_local_only_fields; otherwise the
  // event holds just the two numbers.
  Json fields = merge_local_only_fields(Json{{"bytes", bytes}, {"count", count}}, extra);
  record_sdk_event("info", "diagnostics", "preview", "succeeded", "complete", Correlation{}, std::move(fields));
}

Json merge_local_only_fields(Json fields, const std::optional<Json>& extra) {
  auto sdk = application_sdk().get();
  // Without an SDK there is no health to prove that reports stay local, so extra is dropped and
  // the fields go back as they came.
  if (!sdk) return fields;
  const Json health = sdk->health();
  // Both values must match exactly, in type as well: the boolean false and the string "disabled".
  // Anything else keeps extra out of the event.
  const bool local_only = member(health, "auto_report") == Json(false) && member(health, "remote") == Json("disabled");
  // Both sides must be objects, because indexing another JSON type by key throws. A key present in
  // both takes the value from extra: {"bytes": 10} merged with {"bytes": 12} gives 12.
  if (local_only && extra && extra->is_object() && !extra->empty() && fields.is_object())
    for (const auto& [key, value] : extra->items()) fields[key] = value;
  return fields;
}

void record_processing_terminal(const MemoSnapshot& snapshot, std::string_view memo_id,
                                const std::optional<std::string>& task_id, std::string_view mode, bool blocked,
                                bool cancelled, bool source_complete) {
  // Calling an empty std::function throws, so a missing snapshot is read as no memo.
  auto first = snapshot ? snapshot() : std::nullopt;
  analytics_processing::record_processing_terminal(task_id, blocked, cancelled, first ? *first : Json());
  // A blocked job reaches analytics above but makes no SDK event, and the memo is not read a
  // second time for it.
  if (blocked) return;
  // Read again rather than reusing first, so the stage, the reason and the plan all rest on this
  // later memo, which may differ from the one analytics got.
  auto memo = snapshot ? snapshot() : std::nullopt;
  const bool asr_complete = memo && member(*memo, "asr_complete") == Json(true);
  // Decides which stage the job ended in. For a mode other than mindmap or summary, a complete
  // source or a memo with asr_complete true means transcription was done, so the end belongs to
  // the summary; with neither it belongs to transcription.
  const bool summary_stage = mode == "mindmap" || mode == "summary" || source_complete || asr_complete;
  const std::string stage = summary_stage ? "summary" : "transcription";
  // Stays "other" when there is no memo or no error text in it. An error of "Request timed out"
  // gives timeout.
  std::string reason = "other";
  if (cancelled) {
    reason = "cancelled";
  } else if (memo) {
    if (const auto error = core::json::as_string(member(*memo, "error"))) reason = error_class(*error);
  }
  Correlation ids = memo_task_correlation(task_id, memo_id);
  Json fields{{"mode", mode}, {"kind", summary_stage ? "summary" : "asr"}};
  // A cancellation is not a failure: it goes out as a warning without a plan and must return
  // before the error event.
  if (cancelled) {
    record_sdk_event("warn", stage, "cancelled", "cancelled", "cancelled", std::move(ids), std::move(fields));
    return;
  }
  // With a memo the plan is built from its content; without one it holds just the ids, and the gap
  // memo_unavailable tells why the rest is absent.
  ReportPlan plan = memo ? std::move(memo_report_plan("error", *memo, ids)).gap("terminal_failure")
                         : ReportPlan::make(ReportTrigger::Error).ids(ids).gap("memo_unavailable");
  record_sdk_event("error", stage, "failed", "failed", reason, std::move(ids), std::move(fields), std::move(plan));
}

void record_recording_failed(std::string_view recording_id, std::string_view memo_id, const std::string& audio_path,
                             std::string_view message) {
  // This recorder is given neither a length nor an input source, so analytics gets no duration and
  // the source "unknown".
  if (auto a = analytics::instance())
    a->record_recording_finished("recording:" + std::string(recording_id), "failed", std::nullopt, "unknown",
                                 analytics::normalize_error_code(message));
  const std::string cls = error_class(message);
  Correlation ids = task_correlation(std::nullopt, std::string(memo_id), std::string(recording_id));
  // The plan names the audio file by its path, since no memo content is at hand here to build a
  // plan from.
  ReportPlan plan = ReportPlan::make(ReportTrigger::Error).ids(ids).audio(audio_path).gap("recording_not_committed");
  record_sdk_event("error", "recording", "failed", "failed", cls, std::move(ids), Json{{"error_class", cls}},
                   std::move(plan));
}

void record_diagnostics_outcome(std::string_view kind, std::string_view stage, std::string_view message,
                                const std::optional<Json>& extra) {
  // Other kinds are dropped without any record.
  if (kind != "exported" && kind != "preview") return;
  const std::string cls = error_class(message);
  // No memo or operation belongs to a diagnostics failure, so the plan has no ids and the event an
  // empty correlation.
  ReportPlan plan = ReportPlan::make(ReportTrigger::Error).gap("diagnostics_failure_attachments_unavailable");
  // As with the preview, extra is added only while reports stay local, and it may then replace
  // kind, stage or error_class; the event's reason below keeps cls.
  Json fields = merge_local_only_fields(Json{{"kind", kind}, {"stage", stage}, {"error_class", cls}}, extra);
  record_sdk_event("error", "diagnostics", "failed", "failed", cls, Correlation{}, std::move(fields), std::move(plan));
}

}  // namespace diagnostic_bridge

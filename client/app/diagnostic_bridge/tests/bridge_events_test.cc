// The bridge's event families: error classes and format words, paired correlation ids, model
// calls, imports and exports, lifecycle and failure events, and the local-only merge.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <thread>

#include "core/journal.h"
#include "diagnostic_bridge/correlation_ids.h"
#include "diagnostic_bridge/error_class.h"
#include "diagnostic_bridge/events.h"
#include "diagnostic_bridge/tests/bridge_capture.h"
#include "testing/temp_dir.h"

namespace diagnostic_bridge {
namespace {

using core::json::Value;
using testing::BridgeCapture;
using testing::kMemo;
using testing::kOp;
using testing::kTask;


// An absent plan reads as an empty list, so a missing plan shows up as a failed comparison of
// gaps.
std::vector<std::string> gaps_of(const std::optional<diagnostic_sdk::ReportPlan>& plan) {
  return plan ? plan->gaps : std::vector<std::string>{};
}

TEST(ErrorClass, TableOfMessages) {
  // Whole codes must match exactly: another letter case or one trailing space gives "other". Free
  // text is matched by the words in it, and rows holding two cues pin which wins: "Permission
  // denied: disk full" is disk_full, "Connection timed out" is timeout and not network, and "Model
  // file not found" is not_found and not model.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "other"},
      {"import_duplicate_name", "duplicate_name"},
      {"Import_Duplicate_Name", "other"},
      {"RECORDING.EXPORT.PDFTEXTAMBIGUOUS", "text_ambiguous"},
      {"RECORDING.EXPORT.PDFTEXTAMBIGUOUS ", "other"},
      {"recording.export.pdfOriginalOnly", "invalid_options"},
      {"recording.export.pdfLayoutUnsupported", "layout_unsupported"},
      {"A file with that name already exists. Choose a different export filename", "destination_exists"},
      {"Permission denied: disk full", "disk_full"},
      {"No space left on device", "disk_full"},
      {"The file is in use", "permission"},
      {"Connection timed out", "timeout"},
      {"Model file not found", "not_found"},
      {"API key missing", "not_found"},
      {"Service unavailable", "source_missing"},
      {"Request cancelled", "cancelled"},
      {"The file could not be verified", "malformed"},
      {"Upload exceeded its size", "too_large"},
      {"The source changed", "source_changed"},
      {"Bad auth", "authentication"},
      {"connect refused", "network"},
      {"the model crashed", "model"},
  };
  for (const auto& [message, cls] : cases) EXPECT_EQ(error_class(message), cls) << message;
}

TEST(FormatWords, LabelsAndAnalyticsWords) {
  // The columns are the format, its label and its analytics word. The two mappings differ on
  // purpose-made rows: "audio" is a valid label but counts as "other", "json" is the reverse, and
  // "mindmap.md" shortens to "md" only as a label.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"json", "invalid", "json"}, {"audio", "audio", "other"}, {"mindmap.md", "md", "other"},
      {"md", "md", "md"},          {"PDF", "invalid", "other"}, {"txt ", "invalid", "other"},
      {"docx", "docx", "docx"},
  };
  for (const auto& [format, label, word] : cases) {
    EXPECT_EQ(export_format_label(format), label) << format;
    EXPECT_EQ(analytics_format(format), word) << format;
  }
}

TEST(CorrelationIds, PairedPerThreadWithTheSmallestKeyDropped) {
  // A start opens an id under its key, and the first end event with that key takes it out, so a
  // second end finds nothing to pair with.
  const std::string a = correlation_id("k:a", "started");
  EXPECT_EQ(correlation_id("k:a", "finished"), a);
  EXPECT_NE(correlation_id("k:a", "finished"), a);  // taken already: a fresh id

  const std::string first = correlation_id("k:b", "started");
  // A second start under a key that is still open gets a new id, and the next end pairs with that
  // latest start.
  const std::string second = correlation_id("k:b", "started");
  EXPECT_NE(first, second);
  EXPECT_EQ(correlation_id("k:b", "failed"), second);

  // An end without a start must not leave an entry behind; otherwise stray ends would fill the
  // table and push out ids that are still waiting for their end.
  const size_t before = open_correlation_ids();
  EXPECT_NE(correlation_id("never", "finished"), correlation_id("never", "finished"));
  EXPECT_EQ(open_correlation_ids(), before);

  // 32 open, the newest added last but sorting first; the 33rd start drops it, not the oldest.
  std::map<std::string, std::string> open;
  // The zero-padded numbers make text order follow age, m01 before m31, so "a-newest" is at once
  // the smallest key and the youngest. That separates dropping by key from dropping by age.
  for (int i = 1; i <= 31; ++i) open[fmt::format("m{:02}", i)] = correlation_id(fmt::format("m{:02}", i), "started");
  open["a-newest"] = correlation_id("a-newest", "started");
  // The table must be exactly full here, or the next start would drop nothing and the checks below
  // would prove nothing.
  ASSERT_EQ(open_correlation_ids(), 32u);
  correlation_id("z-33rd", "started");
  EXPECT_EQ(open_correlation_ids(), 32u);
  // The dropped key gets a fresh id at its end, while m01, the oldest of this batch, still pairs
  // with its own.
  EXPECT_NE(correlation_id("a-newest", "finished"), open["a-newest"]);
  EXPECT_EQ(correlation_id("m01", "finished"), open["m01"]);

  // Another thread has a table of its own.
  const std::string here = correlation_id("shared", "started");
  std::string there;
  // The join comes before `there` is read, so the string is not shared between running threads.
  // The end on the other thread also leaves this thread's entry open, which the last check relies
  // on.
  std::thread([&] { there = correlation_id("shared", "finished"); }).join();
  EXPECT_NE(there, here);
  EXPECT_EQ(correlation_id("shared", "finished"), here);
}

TEST(PipelineEvent, PhasesKindsAttemptsAndTheFailurePlan) {
  BridgeCapture seen;
  // "succeeded" is no event of this recorder and yields nothing; success is told as "finished"
  // with "succeeded" as the last argument, as below.
  record_pipeline_event(kTask, kMemo, "succeeded", "summary", "m");
  EXPECT_TRUE(seen.events().empty());

  record_pipeline_event(kTask, kMemo, "started", "Writing summary", "qwen");
  record_pipeline_event(kTask, kMemo, "finished", "Writing summary", "qwen", "succeeded");
  auto both = seen.events();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].input.field_values, (Value{{"model", "qwen"}, {"kind", "summary"}, {"phase", "writing_summary"}}));
  EXPECT_EQ(both[0].input.event, "started");
  EXPECT_EQ(both[0].input.outcome_word, "observed");
  EXPECT_FALSE(both[0].plan);
  EXPECT_EQ(both[1].input.field_values["status"], "succeeded");
  // Two unset ids would compare equal, so the pairing check below means something only once the
  // first is known to be set.
  ASSERT_TRUE(both[0].input.correlation.attempt_id);
  EXPECT_EQ(both[0].input.correlation.attempt_id, both[1].input.correlation.attempt_id);
  // The attempt has an id of its own, shared by start and end; the task id fills only the task and
  // generation places.
  EXPECT_NE(both[0].input.correlation.attempt_id, std::optional<std::string>(kTask));
  EXPECT_EQ(both[0].input.correlation.task_id, kTask);
  EXPECT_EQ(both[0].input.correlation.generation_id, kTask);
  EXPECT_EQ(both[0].input.correlation.memo_id, kMemo);

  seen.clear();
  // The mixed-case "MindMap" does not match the "mindmap" label, so the phase falls back to
  // summary_model_call. The reason word is "model" even though "timeout" is passed as the last
  // argument.
  record_pipeline_event(kTask, kMemo, "failed", "MindMap", "qwen", "timeout");
  auto failed = seen.only();
  EXPECT_EQ(failed.input.level, "error");
  EXPECT_EQ(failed.input.event, "failed");
  EXPECT_EQ(failed.input.outcome_word, "failed");
  EXPECT_EQ(failed.input.reason_word, "model");
  EXPECT_EQ(failed.input.field_values["kind"], "summary");
  EXPECT_EQ(failed.input.field_values["phase"], "summary_model_call");
  EXPECT_EQ(gaps_of(failed.plan), std::vector<std::string>{"model_call_failed"});
  // The report plan carries the same ids as its event, which ties the two together.
  EXPECT_EQ(failed.plan->correlation, failed.input.correlation);

  // Phases are not always the label in snake case: "Repairing consolidated section" becomes
  // repairing_summary_section. An unknown label falls back to summary_model_call.
  const std::vector<std::pair<std::string, std::string>> phases = {
      {"mindmap", "mindmap"},
      {"Repairing consolidated section", "repairing_summary_section"},
      {"Checking decisions and conditions", "checking_decisions"},
      {"Repairing correction evidence structure", "repairing_correction_evidence"},
      {"Listing action items", "listing_action_items"},
      {"something else", "summary_model_call"},
  };
  for (const auto& [label, phase] : phases) EXPECT_EQ(model_call_phase(label), phase) << label;
}

TEST(ImportExport, EventsJournalRecordsAndIds) {
  BridgeCapture seen;
  // The export recorders write to the journal as well as to the bridge. The capture above leaves
  // out "runtime" events, so its counts hold only the bridge's own.
  runtime_journal::ScopedCapture journal;
  const std::string op = record_export_started("transcript", "mindmap.md", kMemo);
  // Each export start gets its own id, even for the same kind and memo.
  EXPECT_NE(op, record_export_started("transcript", "md", kMemo));
  auto started = seen.events().front();
  EXPECT_EQ(started.input.module, "export");
  EXPECT_EQ(started.input.field_values, (Value{{"kind", "transcript"}, {"format", "md"}}));
  EXPECT_EQ(started.input.correlation.operation_id, op);
  EXPECT_EQ(started.input.correlation.memo_id, kMemo);
  ASSERT_EQ(journal.sink().events_named("export_started").size(), 2u);
  // The journal record and the bridge event carry the same operation id, so one export can be
  // followed through both.
  EXPECT_EQ(journal.sink().events_named("export_started")[0].fields["operation_id"], op);

  seen.clear();
  // The message reaches the event as its class, disk_full. The format goes through the label
  // mapping, where "json" is "invalid", and not through the analytics one, which would keep
  // "json".
  record_export_failed("transcript", "json", kMemo, op, "No space left on device", "not_published", "cleaned");
  auto failed = seen.only();
  EXPECT_EQ(failed.input.reason_word, "disk_full");
  EXPECT_EQ(failed.input.field_values["format"], "invalid");
  EXPECT_EQ(failed.input.field_values["publication_state"], "not_published");
  EXPECT_EQ(gaps_of(failed.plan), std::vector<std::string>{"export_failed"});
  auto journal_failed = journal.sink().events_named("export_failed");
  ASSERT_EQ(journal_failed.size(), 1u);
  EXPECT_EQ(journal_failed[0].fields["reason_code"], "disk_full");
  EXPECT_EQ(journal_failed[0].fields["outcome"], "failed");

  seen.clear();
  // Without any ids the event is still recorded and still plans a report; only its correlation
  // stays empty.
  record_import_failed(std::nullopt, std::nullopt, "boom");
  auto bare = seen.only();
  EXPECT_FALSE(bare.input.correlation.any());
  EXPECT_EQ(gaps_of(bare.plan), std::vector<std::string>{"import_not_committed"});

  seen.clear();
  // An id of a foreign form is left out of the correlation, but the event itself is not lost.
  record_import_begin("not-an-id", "audio", 42);
  auto begin = seen.only();
  EXPECT_FALSE(begin.input.correlation.operation_id);
  EXPECT_EQ(begin.input.field_values, (Value{{"kind", "audio"}, {"bytes", 42}}));
}

TEST(Lifecycle, RowsOfTheTable) {
  BridgeCapture seen;
  record_recording_started(kOp);
  EXPECT_EQ(seen.only().input.field_values, (Value{{"kind", "capture"}, {"sample_rate", 16000}}));
  seen.clear();
  // The model id is the catalogue's answer, whatever the bridge itself might assume.
  record_model_selection(Value::object(), {"large-v3-turbo-q5_0", false, true, "gemma-4-e4b"});
  auto selection = seen.only().input.field_values;
  // The selection has no entry for a default model, which reads as null below, while model_id
  // still comes from the last value passed in.
  EXPECT_EQ(selection["model_id"], "gemma-4-e4b");
  EXPECT_TRUE(selection["default_ai_model"].is_null());
  EXPECT_EQ(selection["batch_model_fallback"], true);
  EXPECT_EQ(selection["live_model"], "large-v3-turbo-q5_0");
  seen.clear();

  const Value memo{{"id", kMemo},
                   {"revision", 3},
                   {"summaries", Value::array({Value{{"id", "other"}, {"provenance", {{"model", "x"}}}}})}};
  record_summary_succeeded(memo, kTask);
  auto summary = seen.only();
  // The memo's only summary has the id "other" and the model "x". The event reports no model here
  // and does not borrow that of an unrelated summary.
  EXPECT_TRUE(summary.input.field_values["model"].is_null());
  EXPECT_EQ(summary.input.field_values["revision"], 3);
  ASSERT_TRUE(summary.plan);
  // Successes plan reports too, told apart from failures by their trigger.
  EXPECT_EQ(summary.plan->trigger, diagnostic_sdk::ReportTrigger::SummarySucceeded);
  seen.clear();

  record_transcription_succeeded(Value{{"id", kMemo}, {"segments", Value::array({Value::object(), Value::object()})},
                                       {"provenance", {{"asr", {{"model", "base"}, {"runtime", "w"}}}}}},
                                 kTask);
  auto transcription = seen.only();
  // Segments are counted as array entries whatever they hold: two empty objects give 2.
  EXPECT_EQ(transcription.input.field_values["segment_count"], 2);
  EXPECT_EQ(transcription.input.field_values["model"], "base");
  EXPECT_EQ(transcription.plan->trigger, diagnostic_sdk::ReportTrigger::TranscriptionSucceeded);
  seen.clear();

  record_transcription_requested(std::nullopt, kMemo, "automatic");
  auto requested = seen.only();
  // With no id in the first argument, the memo id stands in as the operation id.
  EXPECT_EQ(requested.input.correlation.operation_id, kMemo);
  EXPECT_EQ(requested.input.field_values, (Value{{"mode", "automatic"}, {"kind", "asr"}}));
}

TEST(FailureEvents, ProcessingTerminalRecordingAndDiagnostics) {
  BridgeCapture seen;
  int reads = 0;
  // A snapshot that returns nothing stands for a memo that cannot be read.
  MemoSnapshot absent = [&]() -> std::optional<Value> {
    ++reads;
    return std::nullopt;
  };
  record_processing_terminal(absent, kMemo, std::string(kTask), "automatic", true, false, false);
  EXPECT_TRUE(seen.events().empty());  // blocked: no event
  // An unreadable memo does not silence the failure: the event goes out with reason "other", and
  // the gap memo_unavailable says why no better reason is known.
  record_processing_terminal(absent, kMemo, std::string(kTask), "automatic", false, false, false);
  auto unread = seen.only();
  EXPECT_EQ(unread.input.module, "transcription");
  EXPECT_EQ(unread.input.reason_word, "other");
  EXPECT_EQ(gaps_of(unread.plan), std::vector<std::string>{"memo_unavailable"});
  seen.clear();

  MemoSnapshot failed_memo = [] { return std::optional<Value>(Value{{"id", kMemo}, {"error", "Connection timed out"}}); };
  // The mode picks the module: "mindmap" counts as summary work, "automatic" above as
  // transcription. The reason is the class of the memo's own error text, so "Connection timed out"
  // gives timeout.
  record_processing_terminal(failed_memo, kMemo, std::string(kTask), "mindmap", false, false, false);
  auto mindmap = seen.only();
  EXPECT_EQ(mindmap.input.module, "summary");
  EXPECT_EQ(mindmap.input.field_values["kind"], "summary");
  EXPECT_EQ(mindmap.input.reason_word, "timeout");
  EXPECT_EQ(gaps_of(mindmap.plan), std::vector<std::string>{"terminal_failure"});
  seen.clear();

  // The cancelled flag outranks the memo's error: the same memo gave "timeout" above, yet here the
  // reason is "cancelled", at warn level and without a report.
  record_processing_terminal(failed_memo, kMemo, std::string(kTask), "automatic", false, true, false);
  auto cancelled = seen.only();
  EXPECT_EQ(cancelled.input.level, "warn");
  EXPECT_EQ(cancelled.input.reason_word, "cancelled");
  EXPECT_FALSE(cancelled.plan);
  seen.clear();

  record_recording_failed(kOp, kMemo, "/tmp/a.wav", "disk is full");
  auto recording = seen.only();
  EXPECT_EQ(recording.input.reason_word, "disk_full");
  // The audio path travels in the report plan, so the plan can refer to the recording.
  EXPECT_EQ(recording.plan->audio_path, std::filesystem::path("/tmp/a.wav"));
  EXPECT_EQ(recording.input.correlation.operation_id, kOp);
  seen.clear();

  // An unknown outcome kind records nothing at all.
  record_diagnostics_outcome("other", "prepare", "x");
  EXPECT_TRUE(seen.events().empty());
  record_diagnostics_outcome("exported", "write", "The destination disk is full. Free space and retry.");
  auto diag = seen.only();
  EXPECT_EQ(diag.input.field_values, (Value{{"kind", "exported"}, {"stage", "write"}, {"error_class", "disk_full"}}));
  EXPECT_EQ(gaps_of(diag.plan), std::vector<std::string>{"diagnostics_failure_attachments_unavailable"});
}

// An export's success is recorded whatever its result says of the size: only a non-negative
// integer `size_bytes` is taken, anything else counts 0.
TEST(FailureEvents, AnExportWithoutAUsableSizeIsRecordedWithSizeZero) {
  BridgeCapture seen;
  // The cases guard against conversions: -5 forced into uint64_t would become
  // 18446744073709551611, 12.5 would be cut to 12, and the text "4096" could be read as a number.
  // All of them must give 0.
  struct Case {
    const char* name;
    Value result;
    uint64_t bytes;
  } cases[] = {
      {"a size", Value{{"size_bytes", 4096}}, 4096},
      {"no size", Value{{"path", "/tmp/d.zip"}}, 0},
      {"null", Value{{"size_bytes", nullptr}}, 0},
      {"negative", Value{{"size_bytes", -5}}, 0},
      {"fraction", Value{{"size_bytes", 12.5}}, 0},
      {"text", Value{{"size_bytes", "4096"}}, 0},
      {"not an object", Value::array(), 0},
  };
  for (const Case& c : cases) {
    // only() expects exactly one event, so the previous round's event has to go first.
    seen.clear();
    record_diagnostics_exported(exported_bundle_bytes(c.result));
    auto e = seen.only();
    EXPECT_EQ(e.input.event, "exported") << c.name;
    EXPECT_EQ(e.input.field_values["bytes"], c.bytes) << c.name;
  }
}

TEST(LocalOnlyMerge, OnlyWithAPublishedLocalOnlySdk) {
  // With the process's slot empty, the local-only fields are ignored altogether: bytes stays 1 and
  // x does not appear.
  EXPECT_EQ(merge_local_only_fields(Value{{"bytes", 1}}, Value{{"bytes", 9}, {"x", 1}}), (Value{{"bytes", 1}}));
  // Declared before the SDK pointer, so the folder is destroyed after it when the test ends.
  vtest::TempDir data;
  diagnostic_sdk::SdkOptions o;
  o.root = data.path() / "diagnostic-sdk";
  o.device = {"d", "m", "Linux", "12", "x86_64"};
  o.build = build_info("0.2.1");
  auto sdk = diagnostic_sdk::Sdk::open(std::move(o));
  ASSERT_TRUE(sdk) << sdk.error().message;
  // Published without the start-up buffer, which keeps the first SDK it is handed for good.
  ASSERT_TRUE(application_sdk().publish(*sdk));
  // With the SDK published, local-only values win on a shared key (bytes 1 becomes 9), keys found
  // only in the first object stay, and new ones are added.
  EXPECT_EQ(merge_local_only_fields(Value{{"bytes", 1}, {"count", 2}}, Value{{"bytes", 9}, {"x", 1}}),
            (Value{{"bytes", 9}, {"count", 2}, {"x", 1}}));
  EXPECT_EQ(merge_local_only_fields(Value{{"bytes", 1}}, Value::object()), (Value{{"bytes", 1}}));
  // The slot belongs to the whole process, so it is emptied here; an SDK left in it would make
  // later publishes return false and change what later merges give. The checks since the publish
  // are EXPECTs, which do not leave the test early.
  application_sdk().shutdown(std::chrono::seconds(5));
}

}  // namespace
}  // namespace diagnostic_bridge

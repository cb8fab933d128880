#pragma once
// The bridge's event recorders: model calls, imports and exports, the normal life of recordings,
// transcriptions and summaries, the failures of processing, recordings and diagnostics exports.
// Each records at most one diagnostic event (besides its analytics or journal record), never
// blocks and never fails towards its caller; while no SDK is published the diagnostic event is
// lost but the analytics and journal records still happen.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace diagnostic_bridge {

using Json = core::json::Value;

// The memo as the workspace keeps it, read without waiting for the database; nothing when the
// database is busy, poisoned or the memo cannot be read.
using MemoSnapshot = std::function<std::optional<Json>()>;

// One summary-side model call: "started", then "finished" or "failed" (anything else is ignored).
void record_pipeline_event(std::string_view task_id, std::string_view memo_id, std::string_view status,
                           std::string_view label, std::string_view model,
                           std::optional<std::string_view> status_detail = std::nullopt);
std::string model_call_phase(std::string_view label);

void record_import_begin(std::string_view operation_id, std::string_view kind, uint64_t bytes);
void record_import_failed(const std::optional<std::string>& operation_id, const std::optional<std::string>& memo_id,
                          std::string_view message);
// Answers the export's new operation id.
std::string record_export_started(std::string_view kind, std::string_view format, std::string_view memo_id);
void record_export_failed(std::string_view kind, std::string_view format, std::string_view memo_id,
                          std::string_view operation_id, std::string_view message, std::string_view publication_state,
                          std::string_view cleanup_state);
void record_export_succeeded(std::string_view kind, std::string_view format, std::string_view memo_id,
                             std::string_view operation_id);

// The models in effect, as the model catalogue sees them (the batch model for the current locale).
struct BatchModelFacts {
  std::string batch_model;
  bool fixed = false;     // the preferences name a batch model of their own
  bool fallback = false;  // the model in effect is the fallback model
  std::string answer_model;  // the catalogue's default answer model for these preferences
};
void record_model_selection(const Json& preferences, const BatchModelFacts& facts);
void record_import_cancelled(std::string_view import_id);
void record_import_committed(std::string_view operation_id, std::string_view memo_id, uint64_t bytes);
void record_recording_started(std::string_view recording_id);
// The "recording_finished" analytics of a committed recording and the diagnostics note of its stop.
void record_recording_stopped(std::string_view recording_id, std::string_view memo_id, uint64_t samples,
                              std::string_view input_source);
void record_summary_requested(const std::optional<std::string>& task_id, std::string_view memo_id, std::string_view mode);
void record_transcription_requested(const std::optional<std::string>& task_id, std::string_view memo_id,
                                    std::string_view mode);
void record_transcription_succeeded(const Json& memo, std::string_view task_id);
void record_summary_succeeded(const Json& memo, std::string_view task_id);
void record_diagnostics_exported(uint64_t bytes);
// The bundle size of an export's result: its `size_bytes` when that is a non-negative integer,
// else 0 (the success is recorded all the same).
uint64_t exported_bundle_bytes(const Json& result);
void record_diagnostics_preview(uint64_t bytes, uint64_t count, const Json& extra);
// Copies `extra` into `fields` only while the published SDK is local-only.
Json merge_local_only_fields(Json fields, const std::optional<Json>& extra);

// The end of a processing job that did not succeed.
void record_processing_terminal(const MemoSnapshot& snapshot, std::string_view memo_id,
                                const std::optional<std::string>& task_id, std::string_view mode, bool blocked,
                                bool cancelled, bool source_complete);
void record_recording_failed(std::string_view recording_id, std::string_view memo_id, const std::string& audio_path,
                             std::string_view message);
// Only the kinds "exported" and "preview" are recorded.
void record_diagnostics_outcome(std::string_view kind, std::string_view stage, std::string_view message,
                                const std::optional<Json>& extra = std::nullopt);

}  // namespace diagnostic_bridge

#pragma once
// Where each task's work goes: the stored choices per scope (global, recording, conversation),
// the effective selection a scope resolves to, the in-memory changes that keep choices and
// authorisations consistent when a model loses its verification, the re-check of a destination
// right before sending, and the audio destination of a recording.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"
#include "workspace_database/writer.h"

namespace cloud_ai {

using core::json::Value;

inline constexpr const char* kTaskKeys[] = {"summary",       "chat", "transcription", "transcription_file",
                                            "transcription_live", "embeddings"};
inline constexpr std::string_view kUnusableModel = "The selected cloud model is missing or no longer verified for this use.";
inline constexpr std::string_view kDestinationChanged =
    "The cloud destination changed; review the current selection before submitting";

bool is_task_key(std::string_view text);
std::optional<Value> stored_selection(const Value& config, std::string_view scope, std::string_view scope_id,
                                      std::string_view task);
// Never fails: an unusable model shows as `available` false with kUnusableModel.
Value effective_selection(const Value& config, std::string_view scope, std::string_view scope_id,
                          std::string_view task, std::string_view memo_id);
// The effective selection plus `local_model_id` for a local chat or summary.
Value selection_view(storage::Connection& conn, const Value& config, std::string_view scope,
                     std::string_view scope_id, std::string_view task, std::string_view memo_id);
core::Status save_selection_change(storage::Connection& conn, Value& config, std::string_view scope,
                                   std::string_view task, std::string_view mode);
void clear_model_selections(Value& config, std::string_view model_id);
// Also ends the authorisations that named the model.
void clear_model_references(Value& config, std::string_view model_id);
void revoke_unverified_authorizations(Value& config);
// Re-resolves the held destination under the writer and returns its connection's key.
core::Result<std::string> resolve_selected_model(workspace_database::WorkspaceWriter& writer, const Value& held);

// The cloud destination of a job's summary, with the recording's pre-send policy and whether it
// was reviewed ("manual") or goes out automatically; nothing when the local model writes it.
core::Result<std::optional<Value>> plan_cloud_summary(storage::Connection& conn, std::string_view memo_id,
                                                      const Value& request, bool automatic);

// Whether the recording's notes go to a cloud model that may receive them by itself: false for
// the local model, an unavailable selection or one without the person's permission.
core::Result<bool> summary_sends_automatically(storage::Connection& conn, std::string_view memo_id);

// Stores the outcome of a cloud audio verification (nothing for success, the failure otherwise) on
// the verified model, unless the model or its connection changed since; a failure also drops the
// model from every selection. The model entry with its connection's name.
core::Result<Value> record_audio_verification(storage::Connection& conn, const Value& destination,
                                              const core::Status& outcome);

// The cloud model of a recording's audio path, nothing for the local route.
core::Result<std::optional<Value>> resolve_audio_connection(storage::Connection& conn, std::string_view memo_id,
                                                            std::string_view capability,
                                                            std::optional<std::string_view> explicit_model);

}  // namespace cloud_ai

#pragma once
// Decisions over a memo (its JSON or its slim processing view) and over a processing request.
// Apart from default_summary_language, which reads the preferences record, none touches storage.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "workspace_database/writer.h"

namespace pipeline {

bool summary_requested_explicitly(const core::json::Value& memo, const core::json::Value& request);
// Whether a summary may follow without the user asking, as far as the memo decides: an explicit
// request always may; a local import follows its own choice; a recorder's recording its device's
// setting (`device_setting`, unset means yes). None when the preference decides.
std::optional<bool> memo_auto_summary_permission(
    const core::json::Value& memo, const core::json::Value& request,
    const std::function<std::optional<bool>(std::string_view device_id)>& device_setting);
bool summary_waits_for_transcript(const core::json::Value& memo, std::optional<bool> requested, bool waiting_allowed);
bool speaker_stage_resumable(const core::json::Value& memo);
bool view_speaker_stage_unsettled(const core::json::Value& view);
// The memo itself when its speaker identification failed.
std::optional<core::json::Value> failed_speaker_stage(const std::optional<core::json::Value>& memo);
bool speaker_attribution_changed(const core::json::Value& before, const core::json::Value& after);
std::optional<std::string> supported_speaker_label_locale(const std::optional<std::string>& locale);
std::optional<std::string> requested_summary_language(std::optional<std::string> chosen,
                                                      const core::json::Value& request);
std::optional<std::string> snapshot_attempt_id(std::optional<std::string> known,
                                               const std::optional<core::json::Value>& stored_request);
std::optional<std::string> snapshot_task_id(std::optional<std::string> known,
                                            const std::optional<core::json::Value>& stored_request);
// The preference, when it is one of the accepted values; none on any read failure.
std::optional<std::string> default_summary_language(std::optional<std::string> chosen,
                                                    workspace_database::WorkspaceWriter& writer);

}  // namespace pipeline

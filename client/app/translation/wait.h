#pragma once
// Waiting until a translation is ready for the current transcript (export asks for it first).
// The writer is held only while polling, never while sleeping.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "workspace_database/writer.h"

namespace translation {

inline constexpr std::string_view kStillUpdating = "Translation is still updating. Retry export when it is ready.";
inline constexpr std::chrono::milliseconds kReadyPoll{120};
inline constexpr std::chrono::seconds kReadyWaitLimit{3600};

// The record view once ready for the current source; the record's own error once it failed for
// it; kStillUpdating after an hour.
core::Result<core::json::Value> wait_for_ready_translation(workspace_database::WorkspaceWriter& writer,
                                                           std::string_view memo_id, std::string_view translation_id,
                                                           const std::optional<std::string>& expected_hash,
                                                           const core::Clock& clock);

}  // namespace translation

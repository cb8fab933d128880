#pragma once
// The retry state of automatic processing: whether an automatic attempt may start now, and the
// reset of the memo's retry record when processing is requested again.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "pipeline/task_memo_update.h"
#include "workspace_database/writer.h"

namespace processing {

inline constexpr std::string_view kDeletedTrashPreserved =
    "Recording was deleted; processing result was preserved from overwriting Trash";

// `now` is Unix time in whole seconds. A memo without "auto_retry" is always due.
bool auto_retry_due(const core::json::Value& memo, int64_t now);

// Sets "auto_retry" to null (when present), renews "updated_at" and saves, also when there was no
// retry record; the saved memo, also handed to `journal` once the writer is released.
core::Result<core::json::Value> reset_auto_retry(workspace_database::WorkspaceWriter& writer, std::string_view memo_id,
                                                 const core::Clock& clock = core::real_clock(),
                                                 const pipeline::ProcessingJournal& journal = {});

// Whether a summary may follow without the user asking: an explicit request always may; a local
// import follows its own choice; a recorder's recording its device's setting (`device_setting`,
// unset when it gives nothing); any other the preference "auto_summarize" (unset means yes).
core::Result<bool> resolve_auto_summary_permission(
    workspace_database::WorkspaceWriter& writer, const core::json::Value& memo, const core::json::Value& snapshot,
    const std::function<std::optional<bool>(std::string_view device_id)>& device_setting);

}  // namespace processing

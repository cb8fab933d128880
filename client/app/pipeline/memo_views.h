#pragma once
// How the pipeline reads memos: the memo read of the stages, and the view projection that retires
// automatic-summary waits that can no longer end when memos are listed. Nothing here saves.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace workspace {
class WorkspaceState;
}

namespace pipeline {

// A ready memo whose summary or speakers wait for something reads without its request, so a
// stale request is not run again; the stored memo keeps it.
core::json::Value processing_read_view(core::json::Value memo);
core::Result<core::json::Value> load_memo_for_processing(workspace::WorkspaceState& ws, std::string_view memo_id);

// `keep_ordinary_waits`: the caller keeps waits of recordings that are neither local nor recorder
// imports. `recorder_switches`: automatic summary on/off per recorder device id.
void retire_stale_summary_waits(core::json::Value& memo, bool keep_ordinary_waits,
                                const std::map<std::string, bool>& recorder_switches);

// False when the memo written as `memo_text` (JSON) holds none of the waits that
// `retire_stale_summary_waits` retires, so it cannot change; true when it may.
bool may_hold_retirable_summary_wait(std::string_view memo_text);

// The displayed summary state of an idle memo: waits that automatic summarising will not end read
// "off". `auto_summary` is the preference (unset keeps the waits of ordinary recordings);
// `devices` the recorder devices by id, whose boolean "auto_summarize" is their switch.
void processing_status_label(core::json::Value& memo, std::optional<bool> auto_summary,
                             const core::json::Value& devices);

}  // namespace pipeline

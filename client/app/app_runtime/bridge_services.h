#pragma once
// The diagnostic bridge's recorders that need the application: the model selection as the model
// catalogue sees it for the current locale, and a job's end with the memo as the open workspace
// stores it. Advisory: never fail, never wait for the database.
#include <string>

#include "core/json.h"
#include "diagnostic_bridge/diagnostic_bridge.h"

namespace app {

struct App;

void record_model_selection(const core::json::Value& preferences);
// The memo as the workspace reads it (with its summaries), read only when the workspace database is
// free at the moment of the read.
diagnostic_bridge::MemoSnapshot stored_memo_snapshot(App& app, std::string memo_id);
void record_job_end(App& app, const diagnostic_bridge::JobEnd& end);

}  // namespace app

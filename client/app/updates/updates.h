#pragma once
// The update service as the rest of the program sees it: the process-wide service (set up once by
// the shell, never destroyed) and the questions and actions on it, each safe to call before set-up.
// Callers' threads run these; the check asks the backend through the service's own port with no
// lock held. It never quits the program itself: a restart is answered, the caller quits.
#include <filesystem>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "updates/update_service.h"

namespace updates {

// The status, idle before set-up.
core::json::Value current_update_status();

// Each answers "update_state_unavailable" before set-up.
core::Result<core::json::Value> start_update_check();
core::Result<core::json::Value> prepare_update();
core::Result<core::json::Value> cancel_update_download();
core::Result<core::json::Value> claim_update_notice(const std::string& version);
core::Result<core::json::Value> answer_update_prompt(const core::json::Value& body);
core::Result<core::json::Value> set_update_preferences(const core::json::Value& body);
core::Result<core::json::Value> stop_update_handoff();
core::Result<core::json::Value> acknowledge_update_restart(const std::string& request_id,
                                                           const std::string& operation_id, bool approved);

// The exit questions, answered for "no service" as a plain exit wants: exit allowed, no install.
bool allow_app_exit();
bool install_runs_at_quit();
bool exit_for_update_pending();

// Whether a helper of an earlier run is still installing into `data_dir`.
bool update_install_in_progress(const std::filesystem::path& data_dir);

}  // namespace updates

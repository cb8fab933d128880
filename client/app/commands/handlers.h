#pragma once
// The page's forwarding commands as typed handlers: one member per command, filled once by the
// installer of the module that serves it, before the event loop starts, and only read afterwards.
// A member left empty answers that the command is not offered by the program.
#include <functional>
#include <string>

#include "commands/call_args.h"
#include "core/error.h"

namespace app {
struct App;
}

namespace commands {

// Answers the page's command now or later; called on the dispatching thread.
using Handler = std::function<void(app::App&, const app::CallArgs&, app::AnswerLater)>;

using HandlerBody = std::function<core::Result<app::Json>(app::App&, const app::CallArgs&)>;

// Adapts a body that answers before it returns.
Handler answer_now(HandlerBody body);

// Adapts a body that blocks for long (a download, a child process, a network call, a wait on a
// model or on another thread): it runs on the runtime's blocking pool and answers from there, so
// the command task's worker is free at once. A throw answers its text; a body the pool drops unrun
// (shutdown) answers "reply channel closed".
Handler answer_blocking(HandlerBody body);
// The same for a command whose job, when it ends without a result (it throws, or the pool drops
// it unrun), answers one fixed text.
Handler answer_blocking(HandlerBody body, std::string ended_without_result);

struct CommandHandlers {
  Handler disk_space_check;
  Handler voice_batch_selection_receipt;
  Handler voice_library_response_invalid;
  Handler voice_locale_preference;
  Handler voice_locale_state;
  Handler voice_refresh_locale;
  Handler voice_system_locale;
  Handler voice_transcription_choice;
  Handler get_local_llm_hardware_profile;
  Handler voice_analytics_status;
  Handler voice_analytics_ui_event;
  Handler voice_ask_ai_remove_attachment;
  Handler voice_capture_ui_log;
  Handler voice_frontend_committed;
  Handler voice_mcp_audit_export;
  Handler voice_model_cancel;
  Handler voice_model_remove;
  Handler voice_set_locale_preference;
  Handler voice_upload_begin;
  Handler voice_upload_cancel;
  Handler voice_upload_chunk;
  Handler voice_upload_finish;
  Handler voice_open_official_website;
  Handler voice_open_storage_settings;
  Handler voice_api;
  Handler voice_analytics_set_enabled;
  Handler voice_ask_ai_attach;
  Handler voice_ask_ai_install;
  Handler voice_ask_ai_models;
  Handler voice_ask_ai_start;
  Handler voice_assistant_history_load;
  Handler voice_assistant_history_save;
  Handler voice_change_workspace_location;
  Handler voice_diagnostics_export;
  Handler voice_diagnostics_preview;
  Handler voice_export;
  Handler voice_firmware_upgrade;
  Handler voice_install_model;
  Handler voice_memory_ask;
  Handler voice_model_catalog;
  Handler voice_model_install;
  Handler voice_model_source_open;
  Handler voice_onboarding_sources;
  Handler voice_quarrix_crash_upload;
  Handler voice_recorder;
  Handler voice_recording;
  Handler voice_reveal_export;
  Handler voice_update_handoff_stop;
  Handler voice_update_restart_ack;
};

// The application's handlers: created empty on first use and kept in `app.state`.
CommandHandlers& handlers(app::App& app);

}  // namespace commands

#include "app_runtime/built_services.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "analytics/analytics.h"
#include "app_runtime/diagnostics_commands.h"
#include "app_runtime/quit_services.h"
#include "app_setup/recorder_service.h"
#include "app_setup/recording_merge_install.h"
#include "app_setup/speaker_install.h"
#include "app_setup/cloud_index_install.h"
#include "app_setup/external_recorder_services.h"
#include "app_setup/memory_install.h"
#include "app_setup/model_ports.h"
#include "app_setup/router_wiring.h"
#include "app_setup/translation_install.h"
#include "app_setup/update_install.h"
#include "app_setup/page_launcher.h"
#include "ask_ai_commands/services.h"
#include "ask_ai_commands/turn_services.h"
#include "ask_ai_runtime/program_host.h"
#include "assistant_history/pruning.h"
#include "cloud_ai/app_ports.h"
#include "cloud_ai/commands.h"
#include "cloud_ai/install.h"
#include "cloud_ai/keys.h"
#include "cloud_speech/install.h"
#include "cloud_speech/preview.h"
#include "cloud_speech/verify.h"
#include "cloud_speech/runs.h"
#include "commands/handlers.h"
#include "commands/voice_recording.h"
#include "core/crash_capture.h"
#include "core/paths.h"
#include "crash_metadata/build_identity.h"
#include "crash_metadata/os_crashes.h"
#include "inference_queue/inference_queue.h"
#include "local_ai_runtime/capability_gate.h"
#include "local_ai_runtime/installed_runtime.h"
#include "local_runtime_orphans/reaper.h"
#include "locale/locale_state.h"
#include "mcp_audit/mcp_audit.h"
#include "pipeline/ai_service.h"
#include "recording/capture_ui_log.h"
#include "recording/device_query.h"
#include "recording/integrity/integrity.h"
#include "redaction/install.h"
#include "redaction/privacy_model_host.h"
#include "resource_health/resource_health.h"
#include "runtime_journal/journal.h"
#include "shared_objects/service_slots.h"
#include "summaries/install.h"
#include "trash/purge_services.h"
#include "trash/retention.h"
#include "trash/sweep.h"
#include "window_events/window_events.h"
#include "workspace/imports/import_sessions.h"
#include "workspace/record_access.h"
#include "workspace/router/cloud_routes.h"
#include "workspace/router/register.h"
#include "workspace_location/workspace_location.h"
#include "workspace_database/neighbour_hooks.h"

namespace app {

using R = core::Result<Json>;

R resolve_startup_workspace(App& app, const std::filesystem::path& data_dir, const std::string& bundle) {
  workspace::OpenOptions options;
  options.clock = app.clock;
  auto resolved = workspace_location::resolve_startup_location(data_dir, bundle, options);
  if (!resolved) {
    if (!resolved.error().database) return core::fail(resolved.error().error);
    const auto& db = *resolved.error().database;
    Json failure{{"workspace_dir", db.directory.string()}, {"custom_location", db.is_custom_location}};
    if (db.error.kind == storage::DatabaseOpenError::Kind::SchemaTooNew) {
      failure["kind"] = "schema_too_new";
      failure["disk"] = db.error.disk;
      failure["supported"] = db.error.supported;
    } else {
      failure["kind"] = "migration_failed";
      failure["reason_code"] = db.error.reason_code;
      failure["detail"] = db.error.detail;
      if (db.error.backup) failure["backup"] = *db.error.backup;
    }
    return Json{{"database_open_failure", failure}};
  }
  const std::string dir = resolved->workspace.dir().string();
  auto holder = app.state.get<OpenedWorkspace>();
  if (!holder) {
    app.state.manage(std::make_shared<OpenedWorkspace>());
    holder = app.state.get<OpenedWorkspace>();
  }
  holder->workspace.emplace(std::move(resolved->workspace));
  const bool unavailable = resolved->status && resolved->status->location_unavailable();
  holder->status = std::move(resolved->status);
  return Json{{"workspace_dir", dir},
              {"status", Json{{"location_unavailable", unavailable}}}};
}

namespace {

// The import operations run on the managed workspace's session table; application events go to
// every window.
core::Result<workspace::ImportContext> import_context(App& app) {
  auto ws = TRY(workspace::router::managed_state(app));
  // The state stays managed until the process ends, so the reference outlives the call.
  return workspace::ImportContext{*ws, ws->import_sessions(), &workspace::router::shell_events(app),
                                  app.clock};
}


uint64_t u64_arg(const CallArgs& a, const char* key) {
  const Json& v = core::json::member(a.values, key);
  return v.is_number_unsigned() ? v.get<uint64_t>() : 0;
}

// The command's reader hands the bytes over as a binary value, whichever form the page sent.
std::span<const uint8_t> upload_bytes_arg(const CallArgs& a) {
  if (const Json& b = core::json::member(a.values, "bytes"); b.is_binary()) return b.get_binary();
  return {};
}

R upload_begin_op(App& app, const CallArgs& a) { return upload_begin(app, core::json::member_text(a.values, "filename"), u64_arg(a, "size")); }

R upload_chunk_op(App& app, const CallArgs& a) {
  TRY(upload_chunk(app, core::json::member_text(a.values, "id"), u64_arg(a, "offset"), upload_bytes_arg(a)));
  return Json();
}

R upload_cancel_op(App& app, const CallArgs& a) {
  TRY(upload_cancel(app, core::json::member_text(a.values, "id")));
  return Json();
}

R upload_finish_op(App& app, const CallArgs& a) {
  return upload_finish(app, core::json::member_text(a.values, "id"), core::json::member(a.values, "options"));
}

// The event and its fields as the page's capture log command sends them (null fields: none).
core::Status capture_ui_log_of(const CallArgs& a) {
  const auto& fields = core::json::member(a.values, "fields");
  std::optional<Json> given;
  if (!fields.is_null()) given = fields;
  return recording::log_capture_ui_event(core::json::member_text(a.values, "event"), given);
}

R capture_ui_log_op(App&, const CallArgs& a) {
  TRY(capture_ui_log_of(a));
  return Json();
}

// The audio send preview of the cloud speech routes, on the open workspace.
class CloudAudioPreview final : public workspace::cloud_routes::AudioPreviewPort {
 public:
  explicit CloudAudioPreview(App& app) : app_(app) {}
  core::Result<Json> prepare_and_send_file(std::string role, std::optional<std::string> memo_id,
                                           std::optional<std::string> model_id,
                                           std::shared_ptr<workspace::cloud_routes::AudioPermit> permit,
                                           std::shared_ptr<core::CancelFlag> cancel,
                                           std::chrono::steady_clock::time_point deadline) override {
    auto state = TRY(workspace::router::managed_state(app_));
    cloud_asr::PreviewInput in;
    in.writer = &state->writer();
    in.workspace_root = state->data_dir();
    in.role = std::move(role);
    in.memo_id = memo_id.value_or("");
    in.model_id = std::move(model_id);
    in.cancel = std::move(cancel);
    in.deadline = deadline;
    in.clock = app_.clock;
    auto preview = cloud_asr::prepare_and_send_file(in);
    permit.reset();  // the preparation slot is free again
    return preview;
  }

 private:
  App& app_;
};

}  // namespace

core::Result<Json> upload_begin(App& app, std::string_view filename, uint64_t size) {
  auto ctx = TRY(import_context(app));
  return Json(TRY(workspace::upload_begin(ctx, filename, size)));
}

core::Status upload_chunk(App& app, std::string_view id, uint64_t offset, std::span<const uint8_t> bytes) {
  auto ctx = TRY(import_context(app));
  return workspace::upload_chunk(ctx, id, offset, bytes);
}

core::Status upload_cancel(App& app, std::string_view id) {
  auto ctx = TRY(import_context(app));
  return workspace::upload_cancel(ctx, id);
}

core::Result<Json> upload_finish(App& app, std::string_view id, const Json& options) {
  auto ctx = TRY(import_context(app));
  return workspace::upload_finish(ctx, id, options);
}

core::Status start_retention_sweep(App& app) {
  auto ws = TRY(workspace::router::managed_state(app));
  // The runtime's blocking jobs end before the managed state goes, so both references outlive the sweep.
  trash::start_startup_sweep(app.tasks.blocking(), *ws, workspace::router::shell_events(app));
  return {};
}

bool initialize_journal(const std::filesystem::path& data_dir, const std::string& launch_kind) {
  runtime_journal::initialize(data_dir, launch_kind);
  core::crash::CaptureOptions capture;
  capture.report_dir = crash_metadata::crash_report_dir(data_dir);
  capture.proc_name = "vesperlyn_app";
  capture.launch_time = crash_metadata::process_start_time().value_or("");
  capture.file_stem = "session";
  if (auto st = core::crash::install(capture); !st) std::fprintf(stderr, "[app] crash capture unavailable: %s\n", st.error().message.c_str());
  return true;
}

namespace {
// The start-up sweep's thread, managed so that it is joined when the application goes.
struct OrphanSweep {
  std::jthread thread;
};
}  // namespace

void reap_local_runtime_orphans(App& app, const std::filesystem::path& data_dir) {
  auto sweep = std::make_shared<OrphanSweep>();
  sweep->thread = local_runtime_orphans::start_reaper(data_dir);
  app.state.manage(std::move(sweep));
}

Json scan_crash_reports(App& app, int64_t lower_bound, int64_t now) {
  return crash_metadata::observe_os_crashes(app.data_dir, lower_bound, now);
}

void start_resource_health(App& app) {
  resource_health::SamplerOptions o;
  o.clock = app.clock;
  o.post_task = [&app](std::function<void()> f) { app.tasks.spawn([f = std::move(f)] { f(); }); };
  o.take_webview_terminations = [] { return window_events::take_webview_termination_count(); };
  app.state.manage(resource_health::ResourceHealth::start(std::move(o)));
}

void stop_resource_health(App& app) {
  if (auto h = app.state.get<resource_health::ResourceHealth>()) h->stop();
}

Json local_llm_hardware_profile() {
  const auto profile = local_ai_runtime::hardware_profile_report([]() -> core::Result<bool> {
    const std::filesystem::path root = TRY(shared_objects::model_storage_root());
    auto current = TRY(local_ai_runtime::read_current_runtime(root / local_runtime_orphans::kRuntimesFolder /
                                                              local_ai_runtime::component_name(
                                                                  local_ai_runtime::RuntimeComponent::Llm)));
    return current.has_value();
  });
  return core::json::to_value(profile);
}

namespace {

R hardware_profile_op(App&, const CallArgs&) { return local_llm_hardware_profile(); }

// The page's commands of analytics, the diagnostics export, the uploads, the capture log, the
// recording command and the hardware profile, as direct calls. Filled before the event loop.
void install_built_commands(App& app) {
  using commands::answer_now;
  auto& h = commands::handlers(app);
  h.voice_analytics_status = answer_now([](App&, const CallArgs&) -> R { return analytics::consent_snapshot(); });
  h.voice_analytics_ui_event = answer_now([](App&, const CallArgs& a) -> R {
    analytics::record_ui_event(core::json::member_text(a.values, "event"));
    return Json();
  });
  // The switch waits for the main thread to apply the consent: it answers from the blocking pool.
  h.voice_analytics_set_enabled = commands::answer_blocking([](App&, const CallArgs& a) -> R {
    return analytics::switch_collection(a.values.value("enabled", false));
  });
  // The diagnostics read the journal and write the archive: they answer from the blocking pool.
  h.voice_diagnostics_preview = commands::answer_blocking([](App& a, const CallArgs& args) -> R {
    return diagnostics_preview(a, core::json::member(args.values, "options"));
  });
  h.voice_diagnostics_export = commands::answer_blocking([](App& a, const CallArgs& args) -> R {
    return diagnostics_export(a, core::json::member(args.values, "options"), core::json::member_text(args.values, "path"));
  });
  h.voice_upload_begin = answer_now(upload_begin_op);
  h.voice_upload_chunk = answer_now(upload_chunk_op);
  h.voice_upload_cancel = answer_now(upload_cancel_op);
  h.voice_upload_finish = answer_now(upload_finish_op);
  h.voice_capture_ui_log = answer_now(capture_ui_log_op);
  h.voice_recording = commands::voice_recording;
  h.get_local_llm_hardware_profile = answer_now(hardware_profile_op);
}

}  // namespace

void register_built_services(App& app) {
  // Process-wide hooks: the task writer's drop counter and the recorder's import checks.
  install_diagnostics_hooks();
  app_setup::install_recorder_import_hooks();
  install_built_commands(app);
  // The page's model and voice_api commands reach their modules through typed handlers.
  app_setup::install_model_commands(app);
  app_setup::install_router_commands(app);
  recording::register_recorder_services(app);
  // Integrity fallback files left by an earlier run are folded in whenever a workspace opens, and
  // the stored capture integrity joins every memo loaded or listed.
  recording::integrity::install_services();
  // Subtitles join the pieces of one original passage into one cue.
  {
    workspace_database::NeighbourHooks hooks = *workspace_database::neighbour_hooks();
    hooks.collect_alignment_and_timing_basis = [](const std::vector<Json>& segments) {
      return workspace::merge_passage_pieces(segments);
    };
    workspace_database::set_neighbour_hooks(std::move(hooks));
  }
  register_quit_services(app);
  // The Trash's schema and retention defaults are steps of every workspace open.
  trash::install_open_steps();
  mcp_audit::install_open_steps();
  // Merge staging recovery at every open, merged recordings annotated at every load, the merge routes.
  app_setup::install_recording_merge();
  // The speaker tables and voiceprint key at every open, the registered-speaker routes.
  app_setup::install_speakers();
  // Translation: its model runtime and job queue, the memo hooks, the purge step and the routes.
  app_setup::install_translation(app);
  // The workspace memory: working documents interrupted at open and quit, the purge step.
  app_setup::install_memory(app);
  // The summary tables, the summaries attached to memos and their purge with the memo.
  summaries::install_services();
  // The redaction plans: their table, their purge with the memo, the plan and model routes.
  redaction::install_services();
  // The privacy model runs as a runtime child, in turn with the other local model work.
  redaction::set_privacy_model_host(std::make_shared<const redaction::PrivacyModelHost>(redaction::runtime_privacy_model_host(
      std::make_shared<ask_ai_runtime::ProgramStartHost>(), [&app]() -> std::shared_ptr<void> {
        auto ai = app.state.get<pipeline::AiService>();
        if (!ai) return nullptr;
        return std::make_shared<inference_queue::Turn>(inference_queue::acquire(ai->inference()));
      })));
  // The cloud tables at every open, their purge with the memo; keys in the session's Secret Service.
  cloud_ai::install_services();
  cloud_ai::set_secret_store(secret_store::libsecret_store());
  ask_ai_commands::install_cloud_local_answer(app);
  cloud_ai::set_recording_run_listings({cloud_asr::list_runs_for_owner, nullptr});
  // The cloud index: its tables at every open, its routes and its runs in the recording's run list.
  app_setup::install_cloud_index();
  // The cloud audio runs at every open and the cloud transcript timing check.
  cloud_asr::install_services();
  app.state.manage(std::static_pointer_cast<workspace::cloud_routes::AudioPreviewPort>(std::make_shared<CloudAudioPreview>(app)));
  // A permanent purge drops the assistant history's messages that cite the purged recordings.
  trash::PurgeServices purge = *trash::purge_services();
  purge.remove_assistant_history = [](storage::Connection& conn, const trash::MemoIds& affected) {
    return assistant_history::purge_recordings(conn, assistant_history::RecordingIds(affected.begin(), affected.end()));
  };
  trash::set_purge_services(std::move(purge));
  ask_ai_commands::install_workspace_hooks(app);
  // The update service: its start, routes, install port, restart and hand-off commands.
  app_setup::install_update_services(app);
  // The model source, web site and data folder commands through the desktop's opener.
  app_setup::install_page_launcher_services(app);
}

}  // namespace app

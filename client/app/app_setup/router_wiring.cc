/*
 * Connects the page's requests to the subsystems that answer them. A request is checked here, then
 * goes to the workspace router with a table of callbacks; the router calls a route's entry with
 * plain JSON values, and the function behind it reads its arguments and calls the subsystem. The
 * open workspace and the processing service are looked up at the call, so the table can be built
 * before either exists. Table, event emitter and workspace live in the managed state, where the
 * first registration of a type stays. The callbacks hold the application by reference, so it must
 * outlive them.
 */
#include "app_setup/router_wiring.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "app_runtime/bridge_services.h"
#include "app_runtime/service_state.h"
#include "app_runtime/shell_event_emitter.h"
#include "app_setup/mcp_settings_install.h"
#include "app_setup/memory_install.h"
#include "app_setup/pipeline_register.h"
#include "app_setup/processing_install.h"
#include "app_setup/recording_merge_install.h"
#include "app_setup/speaker_install.h"
#include "app_setup/translation_install.h"
#include "analytics/analytics.h"
#include "cloud_ai/app_ports.h"
#include "cloud_ai/commands.h"
#include "cloud_index/requests.h"
#include "cloud_speech/verify.h"
#include "commands/arguments.h"
#include "commands/handlers.h"
#include "core/paths.h"
#include "core/unicode.h"
#include "external_recorder/pinned/desktop_open.h"
#include "recording/transcription/cloud_live.h"
#include "app_setup/mcp_settings_install.h"
#include "redaction/install.h"
#include "app_setup/pdf_print.h"
#include "summary_pdf/pdf_export_command.h"
#include "updates/updates.h"
#include "version_access/version_access.h"
#include "workspace/exports/export_command.h"
#include "workspace/owners.h"
#include "workspace/router/cloud_routes.h"
#include "workspace/router/register.h"
#include "workspace/router/voice_api_router.h"
#include "workspace/voice_api_path.h"
#include "app_setup/location_dialogs.h"
#include "workspace_location/workspace_location.h"

namespace app_setup {

namespace {

using app::CallArgs;
using app::Json;
using workspace::router::Owner;
using workspace::router::RouterPorts;
using RouterResult = core::Result<Json>;

std::string router_text_arg(const CallArgs& a, const char* key) { return core::json::member_text(a.values, key); }

// Only the values are filled in: an operation reached through the router's table sees an empty
// `window` and no `replaced_texts`, so checks on those belong in the commands that get the page's
// own arguments.
CallArgs router_args(Json values) {
  CallArgs args;
  args.values = std::move(values);
  return args;
}

// Falls back to the real clock when the application has none set; the result is a reference, so
// the application's clock must outlive its use.
const core::Clock& router_clock(const app::App& app) { return app.clock ? *app.clock : core::real_clock(); }

// The managed holder of the table. The table itself is const and shared, so replacing `ports`
// never changes one that a running request already holds.
struct RouterPortsSlot {
  mutable std::mutex mu;
  std::shared_ptr<const RouterPorts> ports;  // guarded by mu
};

// Keeps the emitter in the managed state, so that `shell_events` can hand out a plain reference
// that stays valid after the call.
struct RouterShellEvents {
  explicit RouterShellEvents(shell::Shell& shell) : emitter(shell) {}
  workspace::ShellEventEmitter emitter;
};

// Answers through `done` instead of returning: a closed workspace is reported at once, otherwise
// `done` moves into the check. The workspace share moves along with it, so nothing here may use
// `ws` afterwards.
void trash_check_op(app::App& app, const CallArgs& a, app::AnswerLater done) {
  auto ws = workspace::router::managed_state(app);
  if (!ws) return done(core::fail(ws.error()));
  workspace::router::check_trash(app.tasks.blocking(), std::move(*ws), workspace::router::shell_events(app),
                                 a.values, std::move(done));
}

RouterResult delete_permanently_op(app::App& app, const CallArgs& a) {
  auto ws = TRY(workspace::router::managed_state(app));
  return workspace::router::delete_memo_permanently(*ws, router_text_arg(a, "memo_id"), router_clock(app));
}

RouterResult run_batch_op(app::App& app, const CallArgs& a) {
  auto ws = TRY(workspace::router::managed_state(app));
  return workspace::router::run_batch(*ws, core::json::member(a.values, "body"));
}

// Takes `submit_processing` from the table in force, not from the owner function below, so a table
// set with `install_router_ports` is honoured here too. This is fine inside a table entry, because
// the slot's lock is released before any entry runs.
RouterResult mindmap_op(app::App& app, const CallArgs& a) {
  auto ws = TRY(workspace::router::managed_state(app));
  return workspace::router::route_mindmap(router_ports(app)->submit_processing, *ws, a.values);
}

// Enrolment goes through the table in force, as the mind map's submission does; no open workspace
// is asked for here.
RouterResult speakers_op(app::App& app, const CallArgs& a) {
  return workspace::router::route_speakers(router_ports(app)->enroll_speaker, a.values);
}

// The cloud owners and the redaction scan, on the open workspace.
RouterResult cloud_index_owner(app::App& app, const CallArgs& a) {
  auto ws = TRY(workspace::router::managed_state(app));
  const Json& v = a.values;
  return cloud_index::handle_index_request(cloud_ai::cloud_app(ws->writer()), core::json::member_text(v, "path"),
                                           core::json::member_text(v, "method"), core::json::member(v, "body"),
                                           core::json::member_text(v, "query"));
}

RouterResult cloud_command_owner(app::App& app, const CallArgs& a) {
  auto ws = TRY(workspace::router::managed_state(app));
  const Json& v = a.values;
  const std::string path = core::json::member_text(v, "path");
  const std::string method = core::json::member_text(v, "method");
  const Json& body = core::json::member(v, "body");
  // The command's own answer is kept and returned unchanged, whatever the sweep below gives: a
  // sweep that fails does not turn a granted permission into an error. For example, a successful
  // PUT on cloud/authorization with `enabled` true starts the sweep, while a GET, a refused PUT or
  // `enabled` false does not.
  auto answer = cloud_ai::handle_cloud_command(ws->writer(), path, method, body, core::json::member_text(v, "query"));
  // A permission to send by itself, given on one recording, reaches every recording already
  // waiting for it: the pass over waiting work runs as after any change of settings.
  if (answer && path == "cloud/authorization" && method == "PUT" && core::json::is_true(core::json::member(body, "enabled")) &&
      processing::installed_service(app))
    (void)processing::resume_waiting_work(app);
  return answer;
}

// Progress of the check reaches the page as shell events while it runs. The result of an emit is
// dropped, so an event that cannot be delivered does not end the check.
RouterResult verify_audio_owner(app::App& app, const CallArgs& a) {
  auto ws = TRY(workspace::router::managed_state(app));
  return cloud_asr::verify_model_audio(ws->writer(), ws->data_dir(), a.values, router_clock(app),
                                      recording::transcription::verification_live_publishers(
                                          [&app](const std::string& event, const Json& payload) {
                                            (void)app.shell.emit(event, payload);
                                          }));
}

RouterResult redaction_scan_owner(app::App& app, const CallArgs& a) {
  auto ws = TRY(workspace::router::managed_state(app));
  return redaction::review_memo_export(ws->writer(), router_text_arg(a, "memo_id"), core::json::member(a.values, "body"));
}

// The function that shows the file comes from the table in force, so replacing the table also
// changes what this command opens.
RouterResult reveal_export_op(app::App& app, const CallArgs& a) {
  return workspace::router::reveal_export(app.tasks.blocking(), router_ports(app)->reveal_file,
                                          router_text_arg(a, "destination"), router_text_arg(a, "id"));
}

RouterResult library_response_invalid_op(app::App&, const CallArgs& a) {
  return workspace::router::record_library_response_invalid(router_text_arg(a, "operationId"));
}

RouterResult audit_export_op(app::App& app, const CallArgs& a) {
  auto ws = TRY(workspace::router::managed_state(app));
  return workspace::router::export_audit_log(*ws, router_text_arg(a, "destination"), router_clock(app));
}

// The other subsystems' owners, their route values read as those subsystems' operations read them.

RouterResult translation_await_owner(app::App& app, const CallArgs& a) {
  const Json& expected = core::json::member(a.values, "expected_source_hash");
  std::optional<std::string> hash;
  // Only a string counts as an expected hash. A missing, null or numeric value leaves `hash`
  // empty, which stays distinct from a hash given as "".
  if (expected.is_string()) hash = expected.get<std::string>();
  return await_translation(app, router_text_arg(a, "memo_id"), router_text_arg(a, "job_id"), hash);
}

RouterResult memory_request_owner(app::App& app, const CallArgs& a) {
  return handle_memory_request(app, router_text_arg(a, "method"), router_text_arg(a, "path"),
                               core::json::member(a.values, "body"), router_text_arg(a, "query"));
}

RouterResult mcp_settings_owner(app::App& app, const CallArgs& a) {
  return mcp_settings_action(app, router_text_arg(a, "path"), router_text_arg(a, "method"),
                             core::json::member(a.values, "body"));
}

// The processing service arrives during set-up: each owner below looks it up at the call and,
// until it is there, answers what the service's placeholder answered.
RouterResult model_check_owner(app::App& app, const CallArgs&) {
  // Only a failure to begin is passed on; a check that has begun is answered with null, and its
  // outcome is not part of this answer.
  TRY(processing::begin_model_check(app));
  return Json();
}

RouterResult ai_status_owner(app::App& app, const CallArgs&) { return pipeline::ai_status(app); }

// Until the processing service runs, the workspace service runs the batch itself.
RouterResult batch_action_owner(app::App& app, const CallArgs& a) {
  // The service is looked up for each batch, so the switch from the workspace's own run happens
  // with the first batch after the service is installed, without rebuilding the table.
  if (!processing::installed_service(app)) return run_batch_op(app, a);
  return processing::run_batch_action(app, core::json::member(a.values, "body"));
}

RouterResult recover_processing_owner(app::App& app, const CallArgs& a) {
  const Json& memo = core::json::member(a.values, "memo_id");
  // Without a string id the typed call below cannot be made, so its refusals are repeated here.
  // With no service the answer is "not running", with a service but no writer "The workspace is
  // not open", and only with both present is the request itself called invalid.
  if (!memo.is_string()) {
    // The refusals in the order the typed call checks them.
    auto s = processing::installed_service(app);
    if (!s) return core::fail(std::string(processing::kNotRunning));
    if (!s->writer()) return core::fail("The workspace is not open");
    return core::fail("Invalid processing request");
  }
  return processing::recover_interrupted_processing(app, memo.get<std::string>(),
                                                    core::json::is_true(core::json::member(a.values, "trash")));
}

RouterResult submit_processing_owner(app::App& app, const CallArgs& a) {
  const Json& memo = core::json::member(a.values, "memo_id");
  const Json& action = core::json::member(a.values, "action");
  // Both values must be strings before `get` is used on them. A missing service is reported ahead
  // of a malformed request: a numeric `memo_id` gives "not running" before set-up and "Invalid
  // processing request" after it.
  if (!memo.is_string() || !action.is_string()) {
    if (!processing::installed_service(app)) return core::fail(std::string(processing::kNotRunning));
    return core::fail("Invalid processing request");
  }
  return processing::submit_processing_request(app, memo.get<std::string>(), action.get<std::string>(),
                                               core::json::member(a.values, "body"),
                                               core::json::is_true(core::json::member(a.values, "flag")));
}

RouterResult pause_resume_owner(app::App& app, const CallArgs& a) {
  const Json& memo = core::json::member(a.values, "memo_id");
  const Json& task = core::json::member(a.values, "task_id");
  std::optional<std::string> task_id;
  // A task id is optional: anything but a string leaves it unset. A memo id that is not a string
  // goes on as "" instead of being refused here, so the answer to it is the pipeline's.
  if (task.is_string()) task_id = task.get<std::string>();
  return pipeline::pause_or_resume_transcription(app, memo.is_string() ? memo.get<std::string>() : std::string(),
                                                 task_id, core::json::is_true(core::json::member(a.values, "pause")));
}

// The sweep answers {"ok": true} once the service runs; before, the service is not running.
RouterResult resume_waiting_work_owner(app::App& app, const CallArgs&) {
  if (!processing::installed_service(app)) return core::fail(std::string(processing::kNotRunning));
  return processing::resume_waiting_work(app);
}

RouterResult merge_execute_owner(app::App& app, const CallArgs& a) {
  return merge_execute(app, core::json::member(a.values, "body"));
}

// Cancelling looks up no workspace, so it is answered even after the workspace has closed.
RouterResult merge_cancel_owner(app::App&, const CallArgs& a) { return merge_cancel(router_text_arg(a, "owner")); }

RouterResult merge_update_owner(app::App& app, const CallArgs& a) {
  return merge_update(app, router_text_arg(a, "memo_id"), core::json::member(a.values, "body"));
}

RouterResult merge_status_owner(app::App& app, const CallArgs& a) {
  return merge_status(app, router_text_arg(a, "memo_id"));
}

RouterResult speaker_previews_owner(app::App& app, const CallArgs& a) {
  return speaker_listening_previews(app, router_text_arg(a, "memo_id"), router_text_arg(a, "operation_id"));
}

RouterResult enroll_speaker_owner(app::App& app, const CallArgs& a) {
  return enroll_speaker(app, router_text_arg(a, "memo_id"), router_text_arg(a, "speaker"), router_text_arg(a, "action"),
                        router_text_arg(a, "method"), core::json::member(a.values, "body"));
}

RouterResult feature_blocked_owner(app::App&, const CallArgs& a) {
  analytics::record_feature_blocked(router_text_arg(a, "feature"), router_text_arg(a, "error"));
  // The page gets null whatever was recorded; this route has no failure of its own.
  return Json();
}

// Opens a saved file (audio only) or shows its folder; "select" asks for the folder.
RouterResult reveal_file_owner(app::App&, const CallArgs& a) {
  TRY(external_recorder::pinned::reveal_saved_file(router_text_arg(a, "path"),
                                                   core::json::is_true(core::json::member(a.values, "select"))));
  return Json(nullptr);
}

RouterResult model_selection_owner(app::App&, const CallArgs& a) {
  app::record_model_selection(core::json::member(a.values, "preferences"));
  return Json();
}

}  // namespace

// Builds the table without calling any subsystem: apart from a few plain values, each entry is a
// closure that does its work when called. It must not call `router_ports`, which runs it while
// holding the slot's lock; that lock is not recursive, so the thread would wait for itself.
RouterPorts make_router_ports(app::App& app) {
  namespace cr = workspace::cloud_routes;
  // Turns a function taking the application and `CallArgs` into a table entry. The function
  // pointer is copied into the closure, so only `app` has to outlive the entry.
  auto own = [&app](RouterResult (*op)(app::App&, const CallArgs&)) -> Owner {
    return [&app, op](Json values) { return op(app, router_args(std::move(values))); };
  };
  RouterPorts p;
  // Updates and translation answer by themselves until their services are set up.
  p.update_check = [](Json) -> RouterResult { return updates::start_update_check(); };
  p.update_status = [](Json) -> RouterResult { return updates::current_update_status(); };
  p.update_notice = [](Json v) { return updates::claim_update_notice(core::json::member_text(v, "version")); };
  p.update_prompt = [](Json v) { return updates::answer_update_prompt(core::json::member(v, "body")); };
  p.update_cancel = [](Json) { return updates::cancel_update_download(); };
  p.update_prepare = [](Json) { return updates::prepare_update(); };
  p.update_preferences = [](Json v) { return updates::set_update_preferences(core::json::member(v, "body")); };
  // Not made with `own`, since the answer comes through a callback rather than as a return value.
  p.trash_check = [&app](Json values, workspace::AnswerCallback done) {
    trash_check_op(app, router_args(std::move(values)), std::move(done));
  };
  p.translation_warmup = [&app](Json) -> RouterResult { return start_translation_warmup(app); };
  p.translation_capabilities = [](Json) -> RouterResult { return translation_capabilities(); };
  p.translation_save = [&app](Json v) {
    return save_translation_edit(app, core::json::member_text(v, "memo_id"), core::json::member_text(v, "language"),
                                 core::json::member(v, "body"));
  };
  p.translation_start = [&app](Json v) {
    return start_transcript_translation(app, core::json::member_text(v, "memo_id"), core::json::member(v, "body"));
  };
  p.translation_await = own(translation_await_owner);
  p.translation_list = [&app](Json v) { return list_memo_translations(app, core::json::member_text(v, "memo_id")); };
  p.memory_request = own(memory_request_owner);
  p.mcp_settings = own(mcp_settings_owner);
  p.model_check = own(model_check_owner);
  p.ai_status = own(ai_status_owner);
  // The processing service takes the batch run over once it is running.
  p.batch_action = own(batch_action_owner);
  p.delete_permanently = own(delete_permanently_op);
  p.recover_processing = own(recover_processing_owner);
  p.submit_processing = own(submit_processing_owner);
  p.pause_resume = own(pause_resume_owner);
  p.resume_waiting_work = own(resume_waiting_work_owner);
  p.merge_execute = own(merge_execute_owner);
  p.merge_cancel = own(merge_cancel_owner);
  p.merge_update = own(merge_update_owner);
  p.merge_status = own(merge_status_owner);
  p.mindmap = own(mindmap_op);
  p.speaker_previews = own(speaker_previews_owner);
  p.speakers = own(speakers_op);
  p.enroll_speaker = own(enroll_speaker_owner);
  p.redaction_scan = own(redaction_scan_owner);
  p.feature_blocked = own(feature_blocked_owner);
  p.reveal_file = own(reveal_file_owner);
  p.record_model_selection = own(model_selection_owner);
  p.cloud_index = own(cloud_index_owner);
  p.cloud_command = own(cloud_command_owner);
  p.verify_audio = own(verify_audio_owner);
  // A borrowed pointer to the application's pool: a table must not be used once the application is
  // gone.
  p.blocking = &app.tasks.blocking();
  p.clock = app.clock;
  // Looked up at each call, so a port managed after the table was built is still found; until then
  // the entry gives back an empty pointer.
  p.update_install = [&app] { return app.state.get<workspace::UpdateInstallPort>(); };
  p.audio_preview = [&app] { return app.state.get<cr::AudioPreviewPort>(); };
  // Without a managed location status the default facts are returned. With one, both facts are
  // read afresh at each call, so a change made while the program runs is seen without a new table.
  p.location = [&app] {
    workspace::LocationFacts facts;
    if (auto status = app.state.get<workspace_location::LocationStatus>()) {
      facts.unavailable = status->location_unavailable();
      facts.pending_dir = status->pending_directory();
    }
    return facts;
  };
  p.app_version = app::kAppVersion;
  p.app_data_dir = app.data_dir;
  return p;
}

// Gives the table in force, building the program's own at the first call. Callers get a share, so
// a request keeps one and the same table to its end even if another is installed meanwhile.
std::shared_ptr<const RouterPorts> router_ports(app::App& app) {
  auto slot = app.state.get<RouterPortsSlot>();
  if (!slot) {
    app.state.manage(std::make_shared<RouterPortsSlot>());  // a racing first registration wins
    // Read back rather than using the slot just made: when two threads register at once, only one
    // slot stays, and both must lock that one.
    slot = app.state.get<RouterPortsSlot>();
  }
  std::lock_guard lock(slot->mu);
  // Built under the lock, so callers arriving together get the same table instead of one each.
  if (!slot->ports) slot->ports = std::make_shared<const RouterPorts>(make_router_ports(app));
  return slot->ports;
}

// Puts `ports` in force for later requests; those already running keep the table they hold. A null
// `ports` clears the slot, and the next `router_ports` call builds the program's own table again.
void install_router_ports(app::App& app, std::shared_ptr<const RouterPorts> ports) {
  // Has no effect when a slot is already registered, so the slot is fetched afterwards and changed
  // in place.
  app.state.manage(std::make_shared<RouterPortsSlot>());
  auto slot = app.state.get<RouterPortsSlot>();
  std::lock_guard lock(slot->mu);
  slot->ports = std::move(ports);
}

// Checks in a fixed order, workspace, path, then title, and the first that fails gives the answer.
// Each path hands `done` exactly one use: a refusal calls it and returns, otherwise it moves into
// the request's callback.
void voice_api(app::App& app, const CallArgs& a, app::AnswerLater done) {
  auto ws = workspace::router::managed_state(app);
  if (!ws) return done(core::fail(ws.error()));
  workspace::VoiceApiRequest request{router_text_arg(a, "method"), router_text_arg(a, "path"),
                                     core::json::member(a.values, "body")};
  // The page encodes each segment; one that does not decode names no record of ours.
  if (!workspace::parse_voice_api_path(request.path).valid)
    return done(core::fail(std::string(workspace::kInvalidRequestPath)));
  // Read with U+FFFD in place of the broken half, a title is not the one the person wrote.
  if (const auto title = core::json::as_string(core::json::member(request.body, "title"));
      title && std::ranges::find(a.replaced_texts, *title) != a.replaced_texts.end())
    return done(core::fail(std::string(commands::kBrokenCharacterInTitle)));
  // Refers to the workspace state itself, not to the pointer in `ws`. That pointer is moved into
  // the callback within the same call, and the order in which arguments are evaluated is not
  // fixed, so reading `**ws` there could meet an emptied pointer.
  workspace::WorkspaceState& state = **ws;
  // The callback keeps the workspace state alive until the request has ended.
  workspace::start_voice_api_request(router_ports(app), state, std::move(request),
                                     [keep = std::move(*ws), done = std::move(done)](workspace::Answer answer) mutable {
                                       done(std::move(answer));
                                     });
}

// The exclusive version access lasts as long as the blocking job, whatever its end.
RouterResult change_workspace_location(app::App& app, const CallArgs& a) {
  namespace wl = workspace_location;
  // Refused for every other window before anything is acquired or recorded.
  if (a.window != "main") return core::fail(std::string(wl::kUnavailable));
  auto picker = app.state.get<wl::LocationPicker>();
  auto status = app.state.get<wl::LocationStatus>();
  // Taken before the long work starts and held across the dialog. A failure is returned as it is,
  // without an event, because no operation id exists yet.
  auto access = version_access::acquire_version_access(true);
  if (!access) return core::fail(access.error());
  // Ties together what is recorded about this attempt: the refusal just below, the change itself
  // and a failed result all carry the same id.
  const core::Uuid operation_id = core::Uuid::v4();
  // The location picker and status are in the managed state only when setup opened the workspace
  // through the workspace location; otherwise a change is unavailable.
  if (!picker || !status) {
    wl::record_event("workspace_location_finished", operation_id, "unavailable");
    return core::fail(std::string(wl::kUnavailable));
  }
  const Json& l = core::json::member(a.values, "labels");
  auto text = [&](const char* k) { return core::json::member_text(l, k); };
  wl::DialogLabels labels{text("title"), text("explanation"), text("confirm"), text("cancel")};
  const std::string window = a.window;
  auto job =
      app.tasks.blocking().submit([&app, picker, status, labels, window, operation_id,
                                   held = std::make_shared<version_access::VersionAccess>(std::move(
                                       *access))]() mutable -> core::Result<std::optional<std::string>> {
        // Made inside the job, as is the context that refers to it, so both live exactly as long
        // as the change they serve. The picker and status are captured as shares and stay alive
        // with the job.
        ShellLocationDialogs dialogs(app.shell);
        wl::RequestContext context{*picker,
                                   *status,
                                   dialogs,
                                   app.data_dir,
                                   core::paths::kBundleIdentifier,
                                   // The running directory, which differs from the data directory
                                   // while a chosen folder is in use.
                                   [&app]() -> core::Result<std::filesystem::path> {
                                     // Asked for when the change needs it, not when the job is
                                     // queued, so it gives the directory in use at that moment.
                                     auto running = app.state.get<app::Workspace>();
                                     if (!running) return core::fail(std::string(wl::kUnavailable));
                                     return running->root;
                                   }};
        // Preset to a failure with a reason code, which an exception leaves standing. The code is
        // what later tells a job that broke from a refusal by the location change, which comes
        // without one.
        core::Result<std::optional<std::string>> result = core::fail("location job failed", "task_failed");
        try {
          result = wl::request_location_change(context, window, labels, operation_id);
        } catch (...) {
        }
        // Gives the access up before the result is handed over, so the waiting caller never sees
        // an answer while it is still held. A job destroyed without running releases it with its
        // captures.
        held.reset();
        return result;
      });
  // Blocks this thread until the user has finished with the dialog, so the command must not be
  // answered on the main thread.
  auto result = job.wait();
  if (!result) {
    // A word of the location change, or a job that ended without a result.
    const bool word = result.error().reason_code.empty();
    const std::string outcome = word ? result.error().message : std::string("failed");
    wl::record_event("workspace_location_finished", operation_id, outcome);
    return core::fail(word ? result.error().message : std::string(wl::kUnavailable));
  }
  // Success without a path is answered with null, which the page can tell from both a folder and
  // an error.
  if (!*result) return Json();
  // The page must get the path as it is or not at all: a replacement character would name
  // another folder.
  if (!core::unicode::is_valid_utf8(**result)) return core::fail("JSON error: " + std::string(wl::kPathNotUtf8));
  return Json(**result);
}

// Fills in this module's entries of the application's command table. `voice_api` is set directly
// because it already answers through a callback; the others return a value and need a wrapper that
// decides where they run.
void install_router_commands(app::App& app) {
  commands::CommandHandlers& h = commands::handlers(app);
  h.voice_api = voice_api;
  // The reveal starts a child, the location change waits for the user's dialog, the export for
  // its files and its printed PDF: all answer from the blocking pool.
  h.voice_reveal_export = commands::answer_blocking(reveal_export_op);
  h.voice_change_workspace_location = commands::answer_blocking(change_workspace_location);
  // This command and the next show no dialog and start no child, so they are answered directly.
  h.voice_library_response_invalid = commands::answer_now(library_response_invalid_op);
  h.voice_mcp_audit_export = commands::answer_now(audit_export_op);
  h.voice_export = commands::answer_blocking([](app::App& a, const CallArgs& args) {
    // The export's ports are made anew for each call and hold nothing from an earlier export.
    return workspace::voice_export(export_ports(a), args.values, args.window);
  });
}

}  // namespace app_setup

// The application-bound helpers the workspace headers declare.

namespace workspace::router {

// Treats a missing entry and an entry without a service alike: both mean that no workspace is
// open. The caller gets its own share, so the state it works on stays alive even if
// `manage_workspace` puts another in its place meanwhile.
core::Result<std::shared_ptr<WorkspaceState>> managed_state(app::App& app) {
  auto managed = app.state.get<app::Workspace>();
  if (!managed || !managed->service) return core::fail(std::string(kWorkspaceNotOpen));
  return managed->service;
}

// The reference stays valid after the local share ends because the managed state keeps the object;
// it must not be used beyond the application's life.
EventEmitter& shell_events(app::App& app) {
  if (auto events = app.state.get<app_setup::RouterShellEvents>()) return events->emitter;
  app.state.manage(std::make_shared<app_setup::RouterShellEvents>(app.shell));  // a racing first registration wins
  return app.state.get<app_setup::RouterShellEvents>()->emitter;
}

// Puts `workspace` in service and returns the share now managed. The first call registers an entry
// with the data directory as its root; later calls exchange only the service and leave `root` as
// it was. Work that already holds the earlier state keeps it until it is done.
std::shared_ptr<WorkspaceState> manage_workspace(app::App& app, Workspace workspace) {
  auto state = std::make_shared<WorkspaceState>(std::move(workspace));
  auto managed = app.state.get<app::Workspace>();
  if (!managed) {
    app.state.manage(std::make_shared<app::Workspace>(app::Workspace{state->data_dir(), state}));
  } else {
    managed->service = state;
  }
  return state;
}

}  // namespace workspace::router

namespace workspace {

// Uses the table in force at the moment of the call. Unlike `voice_api` it takes no share of `ws`,
// so the caller must keep the state alive until the answer is in.
PendingAnswer start_voice_api_request(app::App& app, WorkspaceState& ws, VoiceApiRequest request) {
  return start_voice_api_request(app_setup::router_ports(app), ws, std::move(request));
}

// The waiting form: it refuses a path that does not parse before starting anything, then blocks
// the calling thread until the answer arrives. It must not run on a thread that the request itself
// needs in order to finish.
Answer route_voice_api_request(app::App& app, WorkspaceState& ws, VoiceApiRequest request) {
  if (!parse_voice_api_path(request.path).valid) return core::fail(std::string(kInvalidRequestPath));
  return start_voice_api_request(app, ws, std::move(request)).wait();
}

}  // namespace workspace

namespace app_setup {

// Builds the ports of one export. The PDF part gets a copy of the workspace lookup first and the
// outer ports take the original by move afterwards; in the other order the PDF part would copy an
// emptied lookup if the closure ever held more than a reference.
workspace::ExportPorts export_ports(app::App& app) {
  auto workspace_of_app = [&app] { return workspace::router::managed_state(app); };
  summary_pdf::PdfExportPorts pdf;
  pdf.workspace = workspace_of_app;
  pdf.blocking = &app.tasks.blocking();
  pdf.clock = app.clock;
  pdf.printer = [&app](const std::string& label) -> summary_pdf::PrintJob {
    std::shared_ptr<shell::Window> window = app.shell.window(label);
    // An unknown label gives an empty job, which the export can test for before it prepares a
    // print.
    if (!window) return {};
    // The job holds a share of the window, so the window object outlives the wait for the main
    // thread.
    return [&shell = app.shell, window](std::shared_ptr<summary_pdf::PdfExportDirectory> directory,
                                        summary_pdf::PrintSender result) {
      // The main-thread task hands its shares on to the print rather than keeping them until it
      // is destroyed; a task never run drops the sender, which the export sees as a failed print.
      shell.post_main([&shell, window, directory = std::move(directory),
                       sender = std::make_shared<summary_pdf::PrintSender>(std::move(result))]() mutable {
        // Runs on the main thread. Directory and sender are moved out of the task, so it can print
        // only once.
        print_to_pdf(shell, *window, std::move(directory), std::move(*sender));
      });
    };
  };
  workspace::ExportPorts ports;
  ports.workspace = std::move(workspace_of_app);
  ports.blocking = &app.tasks.blocking();
  // The closure owns the PDF ports, so they last as long as the returned ports, but they still
  // refer to the application and its pool.
  ports.export_pdf = [pdf = std::move(pdf)](const summary_pdf::PdfExportRequest& request) {
    return summary_pdf::export_summary_pdf(pdf, request);
  };
  return ports;
}

}  // namespace app_setup


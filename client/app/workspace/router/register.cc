#include "workspace/router/register.h"

#include "app_runtime/service_state.h"
#include "app_runtime/shell_event_emitter.h"
#include "core/journal.h"
#include "core/paths.h"
#include "core/pending.h"
#include "core/unicode.h"
#include "mcp_access/settings.h"
#include "mcp_audit/mcp_audit.h"
#include "trash/permanent_delete.h"
#include "trash/sweep.h"
#include "version_access/version_access.h"
#include "workspace/exports/export_command.h"
#include "workspace/exports/export_file.h"
#include "workspace/frontend_reports.h"
#include "workspace/organize/batch_actions.h"
#include "workspace/organize/inline_routes.h"
#include "workspace/owners.h"
#include "workspace/router/cloud_routes.h"
#include "workspace/router/voice_api_router.h"
#include "workspace/tasks/route_tasks.h"
#include "workspace_location/workspace_location.h"

namespace workspace::router {

namespace {

using app::CallArgs;
using app::Json;
using R = core::Result<Json>;

constexpr std::string_view kWorkspaceNotOpen = "The workspace is not open";

std::string text_value(const CallArgs& a, const char* key) {
  if (auto s = core::json::as_string(core::json::member(a.values, key))) return std::string(*s);
  return {};
}

// The command hands method, path and body to the router unchanged and answers when the router
// does, without holding the runtime worker it was called on.
void voice_api(app::App& app, const CallArgs& a, app::AnswerLater done) {
  auto ws = managed_state(app);
  if (!ws) return done(core::fail(ws.error()));
  VoiceApiRequest request{text_value(a, "method"), text_value(a, "path"),
                          core::json::member(a.values, "body")};
  WorkspaceState& state = **ws;
  // The callback keeps the workspace state alive until the request has ended.
  start_voice_api_request(app, state, std::move(request),
                          [keep = std::move(*ws), done = std::move(done)](Answer answer) mutable {
                            done(std::move(answer));
                          });
}

R voice_reveal_export(app::App& app, const CallArgs& a) {
  const std::string destination = text_value(a, "destination");
  const std::string id = text_value(a, "id");
  runtime_journal::record("export", "export_reveal_started", {{"memo_id", id}});
  auto done =
      app.tasks.blocking()
          .submit([&app, destination] {
            return owners::call(app, owners::kRevealFile, Json{{"path", destination}, {"select", true}});
          })
          .wait();
  if (!done) {
    runtime_journal::record("export", "export_reveal_failed", {{"memo_id", id}, {"outcome", "failed"}});
    return core::fail(done.error());
  }
  runtime_journal::record("export", "export_reveal_succeeded", {{"memo_id", id}, {"outcome", "complete"}});
  return Json();
}

// The folder dialog of a new workspace location. The exclusive version access lasts as long as
// the blocking job, whatever its end.
R voice_change_workspace_location(app::App& app, const CallArgs& a) {
  namespace wl = workspace_location;
  if (a.window != "main") return core::fail(std::string(wl::kUnavailable));
  auto picker = app.state.get<wl::LocationPicker>();
  auto status = app.state.get<wl::LocationStatus>();
  auto access = version_access::acquire_version_access(true);
  if (!access) return core::fail(access.error());
  const core::Uuid operation_id = core::Uuid::v4();
  // The location picker and status are in the managed state only when setup opened the workspace
  // through the workspace location; otherwise a change is unavailable.
  if (!picker || !status) {
    wl::record_event("workspace_location_finished", operation_id, "unavailable");
    return core::fail(std::string(wl::kUnavailable));
  }
  const Json& l = core::json::member(a.values, "labels");
  auto text = [&](const char* k) {
    return std::string(core::json::as_string(core::json::member(l, k)).value_or(""));
  };
  wl::DialogLabels labels{text("title"), text("explanation"), text("confirm"), text("cancel")};
  const std::string window = a.window;
  auto job =
      app.tasks.blocking().submit([&app, picker, status, labels, window, operation_id,
                                   held = std::make_shared<version_access::VersionAccess>(std::move(
                                       *access))]() mutable -> core::Result<std::optional<std::string>> {
        wl::ShellLocationDialogs dialogs(app.shell);
        wl::RequestContext context{*picker,
                                   *status,
                                   dialogs,
                                   app.data_dir,
                                   core::paths::kBundleIdentifier,
                                   [&app]() -> core::Result<std::filesystem::path> { return app.data_dir; }};
        core::Result<std::optional<std::string>> result = core::fail("location job failed", "task_failed");
        try {
          result = wl::request_location_change(context, window, labels, operation_id);
        } catch (...) {
        }
        held.reset();
        return result;
      });
  auto result = job.wait();
  if (!result) {
    // A word of the location change, or a job that ended without a result.
    const bool word = result.error().reason_code.empty();
    const std::string outcome = word ? result.error().message : std::string("failed");
    wl::record_event("workspace_location_finished", operation_id, outcome);
    return core::fail(word ? result.error().message : std::string(wl::kUnavailable));
  }
  if (!*result) return Json();
  // The page must get the path as it is or not at all: a replacement character would name
  // another folder.
  if (!core::unicode::is_valid_utf8(**result))
    return core::fail("JSON error: " + std::string(wl::kPathNotUtf8));
  return Json(**result);
}

R record_library_response_invalid(app::App&, const CallArgs& a) {
  TRY(report_library_response_invalid(text_value(a, "operationId")));
  return Json();
}

// POST trash/check: the router hands over the trigger it read; the sweep's job answers, so no
// thread waits for it.
void trash_check(app::App& app, const CallArgs& a, app::AnswerLater done) {
  auto ws = managed_state(app);
  if (!ws) return done(core::fail(ws.error()));
  WorkspaceState& state = **ws;
  trash::check_trash_async(app.tasks.blocking(), state, shell_events(app), trash::trigger_of(a.values),
                           [keep = std::move(*ws), done = std::move(done)](core::Result<Json> answer) mutable {
                             done(std::move(answer));
                           });
}

// DELETE memos/{id}?permanent=true. The router's task holds the shared deletion lock around this
// call and releases it when the call returns, as delete_permanently_task does with its hold.
R delete_memo_permanently(app::App& app, const CallArgs& a) {
  auto ws = TRY(managed_state(app));
  auto deleted = trash::delete_permanently(*ws, text_value(a, "memo_id"), *app.clock);
  if (!deleted) return core::fail(deleted.error());
  if (!*deleted) return core::fail(std::string(trash::kMoveToTrashFirst));
  return Json{{"ok", true}};
}

// POST memos/batch. The per-recording step is the processing service's, not in this build.
R run_batch(app::App& app, const CallArgs& a) {
  auto ws = TRY(managed_state(app));
  return run_batch_action(*ws, ws->batch_lock(), pending_batch_step(), core::json::member(a.values, "body"));
}

// voice_mcp_audit_export: the whole activity history as a new JSON file.
R route_mindmap(app::App& app, const CallArgs& a) {
  auto ws = TRY(managed_state(app));
  const SubmitProcessing submit = [&app](Json values) {
    return owners::call(app, owners::kSubmitProcessing, std::move(values));
  };
  return request_mindmap(submit, *ws, text_value(a, "memo_id"), core::json::member(a.values, "body"),
                         core::json::member(a.values, "holds_version_access") == true);
}

// Enrolment and association belong to the speaker service; the task only hands them on.
R route_speakers(app::App& app, const CallArgs& a) { return owners::call(app, owners::kEnrollSpeaker, a.values); }

R export_audit_log(app::App& app, const CallArgs& a) {
  auto ws = TRY(managed_state(app));
  TRY(mcp_audit::export_history(*ws, text_value(a, "destination"), *app.clock));
  return Json();
}

// Exported bytes (an assistant trace) through the export writer: "root" is the workspace
// directory, "destination" the chosen file, "bytes" the content.
R write_export(app::App&, const CallArgs& a) {
  const ExportOutcome written = write_export_file(text_value(a, "root"), text_value(a, "destination"),
                                                  text_value(a, "bytes"));
  if (!written.ok()) return core::fail(written.text());
  return Json();
}

struct ShellEvents {
  explicit ShellEvents(shell::Shell& shell) : emitter(shell) {}
  ShellEventEmitter emitter;
};

// The cloud index route's owner for a registry the application set-up has not completed (the set-up
// installs the real one).
void install_cloud_placeholders(app::ServiceRegistry& registry) {
  namespace cr = cloud_routes;
  if (!registry.has(cr::kCloudIndex))
    registry.set(cr::kCloudIndex, [](app::App&, const CallArgs&) -> R {
      return core::fail("Cloud index is unavailable");
    });
}

}  // namespace

void install_workspace_service(app::ServiceRegistry& registry) {
  registry.set_async("task::voice_api", voice_api);
  registry.set("task::voice_reveal_export", voice_reveal_export);
  registry.set("task::voice_change_workspace_location", voice_change_workspace_location);
  registry.set("workspace::record_library_response_invalid", record_library_response_invalid);
  registry.set_async(owners::kTrashCheck, trash_check);
  registry.set(owners::kDeletePermanently, delete_memo_permanently);
  registry.set(owners::kBatchAction, run_batch);
  registry.set("mcp_audit::export_audit_log", export_audit_log);
  registry.set("workspace::write_export_file", write_export);
  mcp_access::install(registry);
  registry.set(owners::kMindmap, route_mindmap);
  registry.set(owners::kSpeakers, route_speakers);
  install_export_command(registry);
  install_cloud_placeholders(registry);
  owners::install_placeholders(registry);
}

core::Result<std::shared_ptr<WorkspaceState>> managed_state(app::App& app) {
  auto managed = app.state.get<app::Workspace>();
  if (!managed || !managed->service) return core::fail(std::string(kWorkspaceNotOpen));
  return managed->service;
}

EventEmitter& shell_events(app::App& app) {
  if (auto events = app.state.get<ShellEvents>()) return events->emitter;
  app.state.manage(std::make_shared<ShellEvents>(app.shell));  // a racing first registration wins
  return app.state.get<ShellEvents>()->emitter;
}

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

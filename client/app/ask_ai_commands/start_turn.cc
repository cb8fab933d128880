/*
 * Takes a question from the command's arguments to a finished run. The request is normalized with
 * the program's checks, the run id is registered together with a place in the inference queue, and
 * the turn then runs on the blocking pool while the caller waits. The order matters: a refused
 * request never reaches the registry, and a refused registration never starts a job. Once the job
 * has ended, the run id leaves the registry again, and only then is the outcome reported.
 */
#include "ask_ai_commands/start_turn.h"

#include <optional>

#include "app_runtime/service_state.h"
#include "ask_ai/history_filter.h"
#include "ask_ai/trace_store.h"
#include "ask_ai_models/catalog.h"
#include "ask_ai_commands/services.h"
#include "ask_ai_turn/intake.h"
#include "core/journal.h"
#include "model_catalog/preferences.h"
#include "pipeline/ai_service.h"
#include "shell/shell.h"
#include "version_access/version_access.h"
#include "workspace/settings_route.h"
#include "workspace/workspace_state.h"
#include "workspace_database/memo_projections.h"

namespace ask_ai_commands {

namespace json = core::json;
using app::Json;

namespace {

// Read on the writer connection; null when the lock or the read fails or the title is no text.
Json recording_title(workspace::WorkspaceState& ws, const std::string& memo_id) {
  // Every failure ends as null instead of an error, so a title that cannot be read does not fail
  // the turn.
  auto guard = workspace_database::lock_writer_checked(ws.writer());
  if (!guard) return Json();
  auto view = storage::load_memo_generation_view(guard->connection(), memo_id);
  if (!view) return Json();
  // Refers into `view`, which lives until the return has copied the title out.
  const Json& title = json::member(*view, "title");
  return title.is_string() ? title : Json();
}

}  // namespace

IntakeChecks program_intake_checks() {
  IntakeChecks checks;
  // Both checks keep only the success or failure of the model lookup; TRY drops the value it
  // gives.
  checks.capability_gate = [](std::string_view model) -> core::Status {
    TRY(ask_ai_models::answer_model_capability_gate(model, "ask_ai"));
    return {};
  };
  checks.projector_check = [](std::string_view model) -> core::Status {
    TRY(ask_ai_models::projector_spec(model));
    return {};
  };
  return checks;
}

core::Result<Json> start_turn(app::App& app, const app::CallArgs& args, const ask_ai::AnswerTurn& answer,
                              const IntakeChecks& checks) {
  // Stays in scope until the function returns, and so spans the whole run and not just the intake.
  auto access = TRY(version_access::acquire_version_access(true));
  auto managed = app.state.get<app::Workspace>();
  if (!managed || !managed->service) return core::fail("Workspace is not available");
  auto ws = managed->service;
  auto service = app.state.get<app::AskAiService>();
  auto ai = app.state.get<pipeline::AiService>();
  if (!service || !ai) return core::fail(std::string(ask_ai::kStoppedByUser));

  // The callbacks set below capture locals of this function by reference, so the settings must not
  // be kept beyond this call.
  ask_ai::IntakeSettings settings;
  settings.projector_check = checks.projector_check;
  settings.capability_gate = checks.capability_gate;
  settings.read_preferences = [&]() -> core::Result<ask_ai::IntakePreferences> {
    const Json preferences = TRY(workspace::read_preferences_snapshot(ws->snapshots()));
    return ask_ai::IntakePreferences{model_catalog::default_ai_model(preferences),
                                     json::is_true(json::member(preferences, "ask_ai_experimental_multimodal"))};
  };
  // Replaces the request's history with the filtered messages and adds history_sources beside it.
  // Both outcomes are journaled under the run id; on failure the request is left untouched and the
  // error ends the intake.
  settings.filter_history = [&](Json& request) -> core::Status {
    const std::string run_id = json::member_text(request, "run_id");
    auto filtered = workspace_database::light_snapshot<ask_ai::FilteredHistory>(
        ws->snapshots(), [&](storage::Connection& conn) { return ask_ai::history_messages_from_row(conn, request["history"]); });
    if (!filtered) {
      runtime_journal::record("ask_ai", "history_filtered",
                              Json{{"stage", "validation"}, {"outcome", "failed"}, {"attempt_id", run_id},
                                   {"reason_code", "persistence"}});
      return std::unexpected(filtered.error());
    }
    request["history"] = std::move(filtered->messages);
    request["history_sources"] = std::move(filtered->references);
    runtime_journal::record("ask_ai", "history_filtered",
                            Json{{"stage", "validation"}, {"outcome", "success"}, {"attempt_id", run_id},
                                 {"count", filtered->dropped_answers}});
    return {};
  };
  Json request = TRY(ask_ai::normalize_request(json::member(args.values, "request"), settings));
  const std::string run_id = request["run_id"].get<std::string>();

  const auto dir = ws->data_dir();
  // Empty until registration accepts the run, since the ticket is created by a callback. A refusal
  // returns at the TRY around register_run, so the job below never finds it empty.
  std::optional<inference_queue::Ticket> ticket;
  ask_ai::RunAdmission admission;
  admission.first = [&]() -> core::Status {
    if (ai->shutting_down()) return core::fail(std::string(ask_ai::kStoppedByUser));
    return {};
  };
  // A trace already stored under this run id refuses the run, so an id cannot be used again while
  // its file exists. symlink_status does not follow links, so even a link whose target is gone
  // counts as present.
  admission.after_identity = [&]() -> core::Status {
    const auto path = TRY(ask_ai::trace_path(dir, run_id));
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
      return core::fail(std::string(ask_ai::kRunAlreadyActive));
    return {};
  };
  // The place in the queue is taken on acceptance, so a refused run leaves no ticket behind.
  admission.accepted = [&]() -> core::Status {
    ticket.emplace(inference_queue::enqueue(ai->inference(), inference_queue::Chat{}));
    return {};
  };
  auto cancel = TRY(service->runs.register_run(run_id, admission));

  auto channel = args.channel;
  // The job captures the locals by reference, which holds only because wait() keeps this frame
  // alive until the job is over. The stop flag is captured by value.
  auto outcome = app.tasks.blocking()
                     .submit([&, cancel]() -> core::Status {
                       ask_ai::TurnContext turn;
                       turn.run_id = run_id;
                       turn.cancel = cancel;
                       turn.clock = app.clock;
                       turn.started = app.clock->mono_now();
                       // Events are best effort: without a channel they are dropped, text that
                       // does not parse is skipped, and a failed send does not stop the run.
                       turn.events = [channel](const std::string& event) {
                         if (!channel) return;
                         if (auto parsed = json::parse(event)) (void)channel->send(*parsed);
                       };
                       // Captures the folder and the workspace by value, so a trace goes to the
                       // workspace the run started in.
                       turn.trace_writer = [dir, ws](const Json& trace) { return ask_ai::write_trace(dir, ws->writer(), trace); };
                       ask_ai::RunnerPorts ports{ai->inference(), answer, [ai] { return ai->shutting_down(); },
                                                 [ws](const std::string& memo_id) { return recording_title(*ws, memo_id); }};
                       return ask_ai::run_turn_task(turn, request, std::move(*ticket), ports);
                     })
                     .wait();
  // The run leaves the registry whatever its result; a registry another task left poisoned
  // answers for the command.
  TRY(service->runs.remove(run_id));
  // Checked after the removal above, so a failed turn does not leave its id registered.
  if (!outcome) return std::unexpected(outcome.error());
  return Json();
}

}  // namespace ask_ai_commands

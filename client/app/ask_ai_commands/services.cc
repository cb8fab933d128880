/*
 * Connects the assistant to the program: it fills the command handlers, adds the assistant's steps
 * to permanent deletion and looks up the services that each command needs. install_workspace_hooks
 * is the entry point and calls install_commands itself. History commands share history_task, which
 * runs them on the blocking pool under the writer lock; starting a turn is handed to start_turn
 * with answer_turn as the part that produces the answer. Services are looked up at each call, so a
 * command sees whatever workspace is open at that moment.
 */
#include "ask_ai_commands/services.h"

#include "app_runtime/service_state.h"
#include "ask_ai/trace_purge.h"
#include "ask_ai_commands/ask_ai_commands.h"
#include "ask_ai_commands/attach.h"
#include "ask_ai_commands/start_turn.h"
#include "ask_ai_commands/turn_services.h"
#include "ask_ai/trace_store.h"
#include "ask_ai_media/attachments.h"
#include "ask_ai_media/leftovers.h"
#include "assistant_history/history_store.h"
#include "commands/handlers.h"
#include "pipeline/ai_service.h"
#include "processing_progress/error_class.h"
#include "trash/purge_services.h"
#include "workspace/workspace_state.h"

namespace ask_ai_commands {

using app::CallArgs;
using app::Json;

core::Result<std::filesystem::path> workspace_dir(app::App& app) {
  auto ws = app.state.get<app::Workspace>();
  if (!ws) return core::fail("Workspace is not available");
  // The entry can exist without an open service; its root then stands in, unless that is empty
  // too.
  if (ws->service) return ws->service->data_dir();
  if (ws->root.empty()) return core::fail("Workspace is not available");
  return ws->root;
}

namespace {

// Load or save on the blocking pool under the writer lock, held until the work returns. A missing
// workspace, a poisoned writer or a failed task answer "assistant_history_unavailable".
template <class Work>
core::Result<Json> history_task(app::App& app, Work work) {
  auto managed = app.state.get<app::Workspace>();
  if (!managed || !managed->service) return core::fail(std::string(assistant_history::kUnavailable));
  // The job captures its own copy of this handle, so it does not depend on the application's
  // workspace entry while it runs.
  auto service = managed->service;
  auto done = app.tasks.blocking()
                  .submit([service, work = std::move(work)]() -> core::Result<Json> {
                    try {
                      auto guard = workspace_database::lock_writer_checked(service->writer());
                      // A lock failure is replaced by the fixed unavailable text, whereas an error
                      // returned by `work` itself passes through unchanged.
                      if (!guard) return core::fail(std::string(assistant_history::kUnavailable));
                      return work(guard->connection());
                    } catch (...) {
                      return core::fail(std::string(assistant_history::kUnavailable));
                    }
                  })
                  .wait();
  // A job the pool dropped unrun ended without a result, as one that failed abnormally.
  if (!done && done.error().reason_code == "reply_channel_closed")
    return core::fail(std::string(assistant_history::kUnavailable));
  return done;
}

}  // namespace

core::Result<Json> start_ask_ai(app::App& app, const CallArgs& args) {
  // Capturing the application by reference works because start_turn waits for the run to end
  // before it returns.
  return start_turn(app, args, [&app](ask_ai::TurnContext& turn, const Json& request) -> core::Result<Json> {
    return answer_turn(app, turn, request);
  });
}

core::Status remove_attachment(app::App& app, std::string_view id, std::string_view space) {
  auto service = app.state.get<app::AskAiService>();
  if (!service) return core::fail(std::string(ask_ai_media::kRemovalUnavailable));
  return ask_ai_media::remove_attachment(service->attachments, id, space);
}

core::Result<Json> load_history(app::App& app) {
  return history_task(app, [](storage::Connection& conn) -> core::Result<Json> {
    // Two layers are unpacked here: TRY passes on a failed read, and an empty result of a
    // successful read becomes JSON null.
    auto stored = TRY(assistant_history::load(conn));
    return stored ? std::move(*stored) : Json();
  });
}

core::Status save_history(app::App& app, const Json& document) {
  // The document is copied into the job. The callback given to save lets it classify error text
  // without knowing the classifier.
  TRY(history_task(app, [document](storage::Connection& conn) -> core::Result<Json> {
    TRY(assistant_history::save(conn, document, [](std::string_view text) {
      return processing_progress::classify_error(text);
    }));
    return Json();
  }));
  return {};
}

core::Result<std::filesystem::path> trace_file(app::App& app, std::string_view run_id) {
  const auto dir = TRY(workspace_dir(app));
  return ask_ai::trace_path(dir, run_id);
}

core::Status cancel_all_operations(app::App& app) {
  auto service = app.state.get<app::AskAiService>();
  if (!service) return {};
  // The callback is needed because a turn waiting for its place in the queue would not look at its
  // stop flag until something wakes it.
  TRY(service->runs.cancel_all([&app] { wake_inference_waiters(app); }));
  return {};
}

void wake_inference_waiters(app::App& app) {
  if (auto ai = app.state.get<pipeline::AiService>()) inference_queue::notify_waiters(ai->inference());
}

namespace {

// Handlers answer with JSON, so a plain success becomes null and an error is passed on as it is.
core::Result<Json> ask_ai_answer_of(core::Status status) {
  if (!status) return std::unexpected(status.error());
  return Json();
}

}  // namespace

void install_commands(app::App& app) {
  commands::CommandHandlers& h = commands::handlers(app);
  // A turn waits for its whole run, an attachment for its copy: both answer from the blocking pool.
  h.voice_ask_ai_start = commands::answer_blocking(start_ask_ai);
  h.voice_ask_ai_attach = commands::answer_blocking(attach_media);
  // Removal is answered directly, without the blocking pool that the other handlers here use.
  h.voice_ask_ai_remove_attachment = commands::answer_now(remove_media);
  h.voice_assistant_history_load =
      commands::answer_blocking([](app::App& a, const CallArgs&) -> core::Result<Json> { return load_history(a); });
  h.voice_assistant_history_save = commands::answer_blocking([](app::App& a, const CallArgs& args) -> core::Result<Json> {
    return ask_ai_answer_of(save_history(a, core::json::member(args.values, "document")));
  });
}

void install_workspace_hooks(app::App& app) {
  // Starts from a copy of the services now installed, replaces three of them and puts the whole
  // set back below. Steps that were set earlier survive this way; anything installed between the
  // copy and the set would be overwritten.
  trash::PurgeServices purge = *trash::purge_services();
  // The hook outlives this function and holds the application by reference, so the application
  // must outlive the hook. The workspace is looked up when the sweep runs, not now, because a
  // different one may be open by then.
  purge.sweep_traces = [&app](const std::filesystem::path& dir, const trash::MemoIds& affected) -> core::Status {
    auto managed = app.state.get<app::Workspace>();
    if (!managed || !managed->service) return core::fail("Workspace is not available");
    return ask_ai::sweep_traces_for_purged_memos(dir, managed->service->writer(),
                                                 ask_ai::AffectedIds(affected.begin(), affected.end()));
  };
  // Works on the connection handed in by the deletion and takes no lock of its own, unlike the
  // trace sweep, which is given the writer.
  purge.purge_orphan_embeddings = [](storage::Connection& conn, const trash::MemoIds& affected) {
    return ask_ai::purge_orphan_embeddings(conn, ask_ai::AffectedIds(affected.begin(), affected.end()));
  };
  // The step reports only success or failure, so the value that the removal returns is dropped by
  // TRY.
  purge.remove_audio_clip_files = [](const std::filesystem::path& dir) -> core::Status {
    TRY(ask_ai_media::remove_audio_clip_files(dir));
    return {};
  };
  trash::set_purge_services(std::move(purge));
  ask_ai_media::install_open_steps();
  install_commands(app);
}

}  // namespace ask_ai_commands

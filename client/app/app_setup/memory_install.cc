/*
 * Wires the memory feature into the program. memory_ports builds the callbacks that a memory job
 * uses for the database writer, the inference queue, the model server and the stage journal;
 * extraction, questions and recovery all run over them. Extraction, cancelling and recovery share
 * one process-wide MemoryService, while the ports are built anew for each call. The ports hold the
 * app by reference, so it must outlive every job that uses them.
 */
#include "app_setup/memory_install.h"

#include "ask_ai_runtime/program_host.h"
#include "commands/handlers.h"
#include "ask_ai_runtime/start_wrappers.h"
#include "inference_queue/inference_queue.h"
#include "memory/chat.h"
#include "memory/document.h"
#include "memory/job.h"
#include "memory/requests.h"
#include "model_catalog/preferences.h"
#include "pipeline/ai_service.h"
#include "processing_progress/stage_span.h"
#include "recording_merge/merge_digests.h"
#include "recording_merge/merge_status.h"
#include "trash/purge_services.h"
#include "translation/translation.h"
#include "workspace/open_steps.h"
#include "workspace/owners.h"
#include "workspace/router/register.h"
#include "workspace/settings_route.h"
#include "workspace/workspace_state.h"
#include "workspace_database/writer.h"
#include "app_setup/router_wiring.h"

namespace app_setup {

namespace {

using core::json::Value;

// Lives until the process ends: running jobs reach it from their threads.
memory::MemoryService& memory_service() {
  static auto* service = new memory::MemoryService();
  return *service;
}

// Lends recording_merge's own fingerprint and source mapping, so memory evidence is keyed the same
// way as merge evidence.
memory::MergeEvidence merge_evidence() {
  memory::MergeEvidence evidence;
  evidence.evidence_key = [](const Value& memo, const Value& segment) {
    return recording_merge::merge_evidence_fingerprint(memo, segment);
  };
  evidence.attribute = [](const std::vector<Value>& memos) { return recording_merge::map_merge_source_memos(memos); };
  return evidence;
}

// A started runtime server in the form a memory job expects. It owns the server but only refers to
// the registry, which must outlive it.
class ProgramMemoryServer final : public memory::MemoryServer {
 public:
  ProgramMemoryServer(ask_ai_runtime::LocalRuntimeServer server, ask_ai_runtime::RuntimeChildRegistry& registry)
      : server_(std::move(server)), registry_(registry) {}
  core::Result<std::string> ensure_alive() override { return ask_ai_runtime::ensure_server_alive(server_); }
  std::string access_key() const override { return server_.access_key(); }
  uint64_t context_tokens() const override { return server_.context_tokens(); }
  Value journal_fields() const override {
    // The answer is always a JSON object: without a child process, or without usable fields in the
    // registry, it is an empty one.
    if (server_.child())
      if (auto fields = registry_.runtime_fields(*server_.child()); fields && fields->is_object()) return *fields;
    return Value::object();
  }

 private:
  ask_ai_runtime::LocalRuntimeServer server_;
  ask_ai_runtime::RuntimeChildRegistry& registry_;
};

// A ticket and, once had, its turn; the turn is released before the ticket leaves the queue.
struct MemoryTurn {
  explicit MemoryTurn(inference_queue::Ticket t) : ticket(std::move(t)) {}
  inference_queue::Ticket ticket;
  std::optional<inference_queue::Turn> turn;
  // The explicit reset keeps the release order even if the two members are declared the other way
  // round.
  ~MemoryTurn() { turn.reset(); }
};

// The AI service is looked up at each use. While there is none, shutting_down and model_prepared
// answer false, wait_turn gives null and notify_waiters does nothing.
memory::MemoryJobPorts memory_ports(app::App& app) {
  memory::MemoryJobPorts ports;
  // Null while no workspace is open. The pointer does not keep the workspace alive, so use it only
  // while the managed state exists.
  ports.writer = [&app]() -> workspace_database::WorkspaceWriter* {
    auto state = workspace::router::managed_state(app);
    return state ? &(*state)->writer() : nullptr;
  };
  ports.evidence = merge_evidence();
  ports.live_session_count = [] { return inference_queue::LIVE_SESSIONS.load(); };
  ports.live_session_generation = [] { return inference_queue::LIVE_EPOCH.load(); };
  ports.shutting_down = [&app] {
    auto ai = app.state.get<pipeline::AiService>();
    return ai && ai->shutting_down();
  };
  // Joins the local inference queue and blocks until the turn comes or `give_up` ends the wait.
  // The returned handle is the turn itself: keep it for as long as the model is in use, since
  // dropping the last copy releases it. Null means that no turn was had.
  ports.wait_turn = [&app](const std::function<bool()>& give_up) -> std::shared_ptr<void> {
    auto ai = app.state.get<pipeline::AiService>();
    if (!ai) return nullptr;
    // The ticket goes into the holder before the wait, so an abandoned wait also takes it out of
    // the queue when `held` is destroyed.
    auto held = std::make_shared<MemoryTurn>(inference_queue::enqueue(ai->inference(), inference_queue::LocalInference{}));
    held->turn = held->ticket.wait_turn([&give_up] { return give_up(); },
                                        inference_queue::yields_to_live(inference_queue::User::MemoryExtraction),
                                        nullptr);
    if (!held->turn) return nullptr;
    return held;
  };
  ports.notify_waiters = [&app] {
    if (auto ai = app.state.get<pipeline::AiService>()) inference_queue::notify_waiters(ai->inference());
  };
  ports.unload_translation_model = [] { translation::unload_resident_translation_model(); };
  // Waits until a runtime for the model is ready and returns it with a way to restart it. `chat`
  // only picks the start wrapper; host, model, cancel flag and trace are the same for both.
  ports.start_server = [](std::string_view model_id, const memory::JobCancel& cancel, std::string_view operation_id,
                          std::string_view parent_span_id, bool chat) -> core::Result<memory::MemoryServerHandle> {
    auto host = std::make_shared<ask_ai_runtime::ProgramStartHost>();
    ask_ai_runtime::TraceInputs trace{std::string(operation_id), std::string(parent_span_id)};
    auto ready = chat ? ask_ai_runtime::await_runtime_ready_for_memory_chat(host, std::string(model_id), cancel, trace)
                      : ask_ai_runtime::await_runtime_ready_for_memory(host, std::string(model_id), cancel, trace);
    if (!ready) return std::unexpected(ready.error());
    memory::MemoryServerHandle handle;
    handle.server = std::make_unique<ProgramMemoryServer>(std::move(ready->server), host->registry());
    // The callback shares ownership of the host, which must last as long as a restart can be asked
    // for. Each restart builds a new server object and leaves the handle's present one to the
    // caller.
    handle.restart = [host, restart = std::move(ready->restart)]() -> core::Result<std::unique_ptr<memory::MemoryServer>> {
      // A runtime may come without a way to restart; that is answered as an ordinary start
      // failure.
      if (!restart) return core::fail(std::string(memory::kRuntimeCouldNotStart));
      auto fresh = restart();
      if (!fresh) return std::unexpected(fresh.error());
      return std::make_unique<ProgramMemoryServer>(std::move(*fresh), host->registry());
    };
    return handle;
  };
  ports.model_prepared = [&app] {
    auto ai = app.state.get<pipeline::AiService>();
    return ai && core::json::is_true(core::json::member(ai->status_json(), "model"));
  };
  // Reads the preferences on each call through the caller's connection, so a changed default model
  // is seen at the next lookup.
  ports.default_model = [](storage::Connection& conn) {
    return model_catalog::default_ai_model(workspace::read_preferences(conn));
  };
  ports.begin_stage = [](std::string_view stage, Value fields) -> memory::MemoryStage {
    // Shared with the closing callback below, which ends the span after this function has
    // returned.
    auto span = std::make_shared<pipeline::StageSpan>(pipeline::StageSpan::begin(stage, std::move(fields)));
    std::string span_id = span->span_id();
    return {std::move(span_id), [span](std::string_view outcome, std::string_view reason, std::string_view error) {
              // An error text wins: the outcome and reason are then left out. Otherwise outcome
              // "cancelled" with reason "user" ends the span as "cancelled" with reason_code
              // "user", and an empty reason adds no member. Either way the span is used up, so
              // call this once.
              if (!error.empty()) return std::move(*span).end_with_failure_message(error);
              Value extra = Value::object();
              if (!reason.empty()) extra["reason_code"] = std::string(reason);
              std::move(*span).end_with_outcome(outcome, std::move(extra));
            }};
  };
  // A job waits for its turn and runs for minutes: on the blocking pool, never on a command worker.
  ports.spawn = [&app](std::function<void()> task) { app.tasks.spawn_blocking(std::move(task)); };
  return ports;
}

}  // namespace

core::Result<app::Json> handle_memory_request(app::App& app, std::string_view method, std::string_view path,
                                              const app::Json& body, std::string_view query) {
  auto state = TRY(workspace::router::managed_state(app));
  // Copied into both callbacks, so they do not depend on this local.
  const memory::MemoryJobPorts job_ports = memory_ports(app);
  memory::MemoryRequestPorts ports;
  ports.evidence = job_ports.evidence;
  ports.cancel_job = [job_ports](std::string_view space) { memory::cancel_memory_job(memory_service(), job_ports, space); };
  ports.start_extraction = [job_ports](std::string_view space) -> core::Result<app::Json> {
    return memory::start_extraction(memory_service(), job_ports, space);
  };
  return memory::handle_memory_request(state->writer(), ports, method, path, body, query);
}

// Runs without the shared MemoryService, unlike extraction, and returns only with the answer or a
// failure, so call it from a thread that may wait.
core::Result<app::Json> ask_memory(app::App& app, std::string_view space, std::string_view question,
                                   const app::Json& history) {
  return memory::ask_memory(memory_ports(app), space, question, history);
}

// Call this once the workspace is open, because the writer port gives null before that.
void recover_interrupted_memory_extractions(app::App& app) {
  memory::recover_interrupted_extractions(memory_service(), memory_ports(app));
}

// Call this before the workspace opens, or the opening runs without the memory step. Both service
// sets are copied, given one callback and put back, which keeps the callbacks that others
// installed.
void install_memory(app::App& app) {
  workspace::OpenSteps steps = *workspace::open_steps();
  steps.interrupt_memory_documents = [](storage::Connection& writer) {
    return memory::interrupt_working_documents(writer);
  };
  workspace::set_open_steps(std::move(steps));

  trash::PurgeServices purge = *trash::purge_services();
  purge.remove_memories = [](storage::Connection& conn, const trash::MemoIds& affected) {
    return memory::remove_purged_recording(conn, affected);
  };
  trash::set_purge_services(std::move(purge));

  // The answer waits on a model: it comes from the blocking pool.
  commands::handlers(app).voice_memory_ask = commands::answer_blocking([](app::App& a, const app::CallArgs& args) {
    const app::Json& v = args.values;
    return ask_memory(a, core::json::member_text(v, "space"), core::json::member_text(v, "question"),
                      core::json::member(v, "history"));
  });

}

}  // namespace app_setup

/*
 * Connects the translation service to the running application. Installation gives the service a
 * runtime that starts local model servers and a set of ports back into the application, then
 * registers hooks for workspace records and the trash purge. The route functions resolve the
 * managed workspace first, then work through its writer or a read snapshot and leave the
 * translation rules to the translation functions. A job that is started or queued again carries a
 * version access with it into the queue.
 */
#include "app_setup/translation_install.h"

#include "app_runtime/speaker_model_services.h"
#include "ask_ai_models/catalog.h"
#include "ask_ai_models/installed_models.h"
#include "ask_ai_runtime/child_registry.h"
#include "ask_ai_runtime/program_host.h"
#include "ask_ai_runtime/server_start.h"
#include "model_catalog/preferences.h"
#include "inference_queue/inference_queue.h"
#include "pipeline/ai_service.h"
#include "trash/purge_services.h"
#include "translation/checkpoint.h"
#include "translation/readiness.h"
#include "translation/records.h"
#include "translation/service.h"
#include "translation/source.h"
#include "translation/upkeep.h"
#include "translation/wait.h"
#include "version_access/version_access.h"
#include "workspace/router/register.h"
#include "workspace/workspace_state.h"
#include "workspace_database/record_store.h"
#include "workspace_database/neighbour_hooks.h"
#include "workspace_database/read_snapshots.h"
#include "workspace_database/writer.h"
#include "app_setup/router_wiring.h"

namespace app_setup {

namespace {

using core::json::Value;

// Owns one started server and answers the translation interface from it, so the server object
// lives exactly as long as this wrapper.
class ProgramServer final : public translation::ModelServer {
 public:
  explicit ProgramServer(ask_ai_runtime::LocalRuntimeServer server) : server_(std::move(server)) {}
  core::Result<std::string> ensure_alive() override { return ask_ai_runtime::ensure_server_alive(server_); }
  std::string access_key() const override { return server_.access_key(); }
  uint64_t context_tokens() const override { return server_.context_tokens(); }
  Value runtime_descriptor() const override { return server_.runtime_fields(); }

 private:
  ask_ai_runtime::LocalRuntimeServer server_;
};

class ProgramRuntime final : public translation::ModelRuntime {
 public:
  // A failed start returns its error through TRY before any wrapper exists. On success the server
  // is moved into a ProgramServer that the caller owns. The context size is the same constant for
  // every model, and all starts made through this object share one host_.
  core::Result<std::unique_ptr<translation::ModelServer>> start_server(std::string_view model,
                                                                       const core::SharedCancelFlag& cancel,
                                                                       bool yield_to_live) override {
    auto server = TRY(ask_ai_runtime::start_server(host_, model, cancel, translation::kResidentContextTokens,
                                                   yield_to_live, false));
    return std::make_unique<ProgramServer>(std::move(server));
  }
  uint64_t live_session_count() override { return inference_queue::LIVE_SESSIONS.load(); }
  bool shutting_down() override { return ask_ai_runtime::is_shutting_down(); }

 private:
  ask_ai_runtime::ProgramStartHost host_;
};

// The choice is made again at each call and nothing is remembered here, so two calls may name
// different models if the installed files change between them.
std::string preferred_model() {
  // Installed is enough: a model still being verified right after a start is chosen, and its
  // readiness says it is being checked.
  return translation::preferred_translation_model(
      [](std::string_view model) { return ask_ai_models::weights_file_present(model); });
}

// The model's first problem: not installed or failing its check, still being verified, or no
// language-model runtime.
std::optional<std::string> translation_model_problem(std::string_view model) {
  // The file test comes first, and the fuller lookup runs only when it fails, to obtain the error
  // text. Should that lookup succeed after all, the remaining checks still apply.
  if (!ask_ai_models::weights_file_present(model)) {
    auto installed = ask_ai_models::resolve_installed_model(model, ask_ai_models::always_continue());
    if (!installed) return installed.error().message;
  }
  // Two levels are told apart here: an error means the check failed, while a successful result
  // holding false means it has not finished. For example, a held false answers kVerifyingModel,
  // and a held true goes on to the runtime check.
  auto verified = ask_ai_models::verified_state(model);
  if (!verified) return verified.error().message;
  if (!*verified) return std::string(translation::kVerifyingModel);
  // The runtime is asked last, so a missing or unverified model is reported ahead of a missing
  // runtime.
  if (auto runtime = model_catalog::llm_runtime_available(); !runtime) return runtime.error().message;
  return std::nullopt;
}

translation::ReadinessChecks readiness_checks() {
  translation::ReadinessChecks checks;
  checks.preferred_model = preferred_model;
  checks.model_problem = translation_model_problem;
  // A backend state that cannot be obtained counts as not ready instead of raising an error.
  checks.speaker_ready = [] {
    auto state = app::speaker_backend_state();
    return state && core::json::is_true(core::json::member(*state, "ready"));
  };
  return checks;
}

translation::TranslationWarmup& translation_warmup() {
  // Allocated once and never deleted, so no destructor runs at process exit while a warm-up thread
  // may still be using the object.
  static auto* warmup = new translation::TranslationWarmup();
  return *warmup;
}

Value capabilities_now() {
  return translation::translation_capabilities(readiness_checks(), translation::translation_service().engine(),
                                               translation_warmup().running());
}

// One warm-up thread at most: it waits its turn on the inference queue, makes the preferred model
// resident and tells the front end how it went.
void start_warmup(app::App& app) {
  translation_warmup().start([&app] {
    // Declared outside the if so that the turn is held until the closure ends, covering the whole
    // warm-up. Without an AI service there is no queue to wait on, and the warm-up runs without a
    // turn.
    std::optional<inference_queue::Turn> turn;
    if (auto ai = app.state.get<pipeline::AiService>()) turn.emplace(inference_queue::acquire(ai->inference()));
    translation::run_translation_warmup(
        translation_warmup(), readiness_checks(), translation::translation_service().engine(),
        [] {
          // The engine and the model are looked up when the preparation runs, which may be long
          // after the start because of the wait for a turn. A null engine becomes an ordinary
          // failure status.
          auto* engine = translation::translation_service().engine();
          if (!engine) return core::Status(core::fail(std::string(translation::kRuntimeCouldNotStart)));
          return engine->prepare(preferred_model());
        },
        [&app](const Value& report) { (void)app.shell.emit(std::string(translation::kReadinessEvent), report); });
  });
}

}  // namespace

// Also serves as the callback for resuming and reconciling records. The resume path calls it while
// holding the workspace writer, so it must not lock the writer itself.
void queue_translation_job(std::string_view memo_id, std::string_view record_id) {
  // The exclusive form: a job queued again must not start while an install hand-off is pending.
  auto access = version_access::acquire_version_access(true);
  if (!access) return;  // draining: resumed at the next start
  // The access moves into shared ownership with the job, so it outlives this function and is
  // released when the last holder lets go.
  translation::translation_service().jobs().enqueue(
      {std::string(memo_id), std::string(record_id),
       std::make_shared<version_access::VersionAccess>(std::move(*access))});
}

// The version access is taken before the workspace is touched, so a refusal leaves the database
// unchanged.
core::Result<app::Json> start_transcript_translation(app::App& app, const std::string& memo_id, const app::Json& body) {
  auto access = TRY(version_access::acquire_version_access(true));
  auto shared = std::make_shared<version_access::VersionAccess>(std::move(access));
  auto state = TRY(workspace::router::managed_state(app));
  translation::RequestOutcome outcome;
  {
    // The inner block confines the writer lock to the request itself; it is released before the
    // job is enqueued. The outcome is declared outside because it is needed afterwards.
    auto held = TRY(workspace_database::lock_writer_checked(state->writer()));
    outcome = TRY(translation::request_transcript_translation(held.connection(), memo_id, body, preferred_model()));
  }
  // When the outcome asks for no queueing, the reply is returned as it is and the version access
  // ends with this function.
  if (outcome.queue)
    translation::translation_service().jobs().enqueue(
        {memo_id, core::json::member_text(outcome.reply, "id"), std::move(shared)});
  return outcome.reply;
}

core::Result<app::Json> save_translation_edit(app::App& app, const std::string& memo_id, const std::string& language,
                                              const app::Json& body) {
  // The writer stays locked until the edit has returned. No version access is taken on this path.
  auto state = TRY(workspace::router::managed_state(app));
  auto held = TRY(workspace_database::lock_writer_checked(state->writer()));
  return translation::edit_translation(held.connection(), memo_id, language, body);
}

core::Result<app::Json> list_memo_translations(app::App& app, const std::string& memo_id) {
  auto state = TRY(workspace::router::managed_state(app));
  // A read: a pooled read connection, so a listing never waits behind a writer.
  return workspace_database::light_snapshot<app::Json>(
      state->snapshots(), [&](storage::Connection& conn) -> core::Result<app::Json> {
        // The memo and its translations are read over the same connection, since each view is
        // built from both. A failed memo load answers that error, whereas a memo without
        // translations answers an empty items array.
        Value memo = TRY(workspace_database::load_record(conn, "memo", memo_id));
        Value items = Value::array();
        for (Value& record : TRY(translation::list_memo_translations(conn, memo_id)))
          items.push_back(translation::translation_record_view(memo, std::move(record)));
        return Value{{"items", std::move(items)}};
      });
}

core::Result<app::Json> await_translation(app::App& app, const std::string& memo_id, const std::string& job_id,
                                          const std::optional<std::string>& expected_source_hash) {
  // The writer is handed over unlocked, so this function holds no lock on it for the length of the
  // wait.
  auto state = TRY(workspace::router::managed_state(app));
  return translation::wait_for_ready_translation(state->writer(), memo_id, job_id, expected_source_hash, *app.clock);
}

app::Json translation_capabilities() { return capabilities_now(); }

app::Json start_translation_warmup(app::App& app) {
  // Starting comes first so that the capabilities returned are read after the attempt to start the
  // thread.
  start_warmup(app);
  return capabilities_now();
}

// Launch continues whatever happens here: without a workspace, or when the writer cannot be
// locked, nothing is queued and no error is reported.
void resume_translations_at_launch(app::App& app) {
  auto state = workspace::router::managed_state(app);
  if (!state) return;
  auto held = workspace_database::lock_writer_checked((*state)->writer());
  if (!held) return;
  translation::resume_interrupted_translations(held->connection(), queue_translation_job);
}

// The closures look up the workspace and the AI service at each call, so they follow the
// application's current state. They hold the application by reference, which is why the worker
// must be stopped before it goes away.
translation::JobPorts translation_job_ports(app::App& app) {
  translation::JobPorts ports;
  // Answers null while no workspace is managed. The pointer is a borrowed one and gives the caller
  // no ownership of the writer.
  ports.writer = [&app]() -> workspace_database::WorkspaceWriter* {
    auto state = workspace::router::managed_state(app);
    return state ? &(*state)->writer() : nullptr;
  };
  ports.live_session_count = [] { return inference_queue::LIVE_SESSIONS.load(); };
  ports.live_session_generation = [] { return inference_queue::LIVE_EPOCH.load(); };
  ports.shutting_down = [] { return ask_ai_runtime::is_shutting_down(); };
  // The turn is handed out as an untyped shared pointer; its deleter still knows the real type, so
  // dropping the last copy destroys the turn. Null means there is no AI service.
  ports.acquire_turn = [&app]() -> std::shared_ptr<void> {
    auto ai = app.state.get<pipeline::AiService>();
    if (!ai) return nullptr;
    return std::make_shared<inference_queue::Turn>(inference_queue::acquire(ai->inference()));
  };
  // The result of the emit is discarded, so an undelivered event does not fail the job.
  ports.emit_updated = [&app](const Value& payload) { (void)app.shell.emit("translation-updated", payload); };
  ports.preferred_model = preferred_model;
  ports.check_version_access = [] { return version_access::check_version_access(); };
  return ports;
}

namespace {
// The job queue is the process's, but its worker reaches the application through the ports: the
// application's end joins it.
struct TranslationWorkerJoin {
  TranslationWorkerJoin() = default;
  // Destruction has a side effect, so copying is forbidden: a temporary copy would shut the queue
  // down as it went out of scope.
  TranslationWorkerJoin(const TranslationWorkerJoin&) = delete;
  TranslationWorkerJoin& operator=(const TranslationWorkerJoin&) = delete;
  ~TranslationWorkerJoin() { translation::translation_service().jobs().shutdown(); }
};
}  // namespace

void install_translation(app::App& app) {
  translation::translation_service().install(std::make_unique<ProgramRuntime>(), translation_job_ports(app));
  // From here the application state owns the join object, and releasing that state is what
  // triggers the shutdown of the queue.
  app.state.manage(std::make_shared<TranslationWorkerJoin>());

  // Works on a copy of the current hooks and sets them back as a whole, so hooks not named here
  // keep their present values.
  workspace_database::NeighbourHooks hooks = *workspace_database::neighbour_hooks();
  hooks.source_hash_of_memo = [](const Value& memo) { return translation::transcript_source_hash(memo); };
  // Runs on the connection the caller passes in, and hands over the queue function so that a
  // record needing new work can be queued from within the reconcile.
  hooks.reconcile_memo_translations = [](storage::Connection& conn, const Value& memo) {
    return translation::sync_memo_translations(conn, memo, queue_translation_job);
  };
  hooks.attach_translation_artifacts = [](storage::Connection& conn, Value& memo) {
    translation::attach_translation_artifacts(conn, memo);
  };
  hooks.artifact_summaries = [](const std::vector<Value>& records, const std::optional<std::string>& source_hash) {
    return translation::artifact_summaries(records, source_hash);
  };
  workspace_database::set_neighbour_hooks(std::move(hooks));

  // The same copy, change and set back as for the hooks, which keeps the other purge steps in
  // place.
  trash::PurgeServices purge = *trash::purge_services();
  purge.delete_translations = [](storage::Connection& conn, const std::string& memo_id) {
    return translation::delete_memo_translations(conn, memo_id);
  };
  trash::set_purge_services(std::move(purge));
}

}  // namespace app_setup

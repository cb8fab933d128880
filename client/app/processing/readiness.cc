/*
 * Connects the local AI readiness check and the sweep over deferred memos to the program's
 * catalogues, runtimes, settings and workspace. program_model_check_environment packs the lookups
 * into closures that share one set of services and hold the processing service weakly. One of
 * those closures runs resume_deferred_processing, which loads the memos and preferences, builds a
 * second set of callbacks and hands both to the pipeline's sweep. Database reads follow one rule
 * throughout: a thread that already holds the writer uses that connection, others read from a
 * snapshot where the pool is available.
 */
#include "processing/readiness.h"

#include "ask_ai_models/catalog.h"
#include "ask_ai_models/installed_models.h"
#include "cloud_ai/selections.h"
#include "core/error.h"
#include "local_ai_models/storage.h"
#include "local_ai_models/whisper_models.h"
#include "local_ai_runtime/capability_gate.h"
#include "local_ai_runtime/speech_runtime_host.h"
#include "local_ai_runtime_packages/install.h"
#include "locale/locale_state.h"
#include "model_catalog/catalog_view.h"
#include "model_catalog/preferences.h"
#include "model_catalog/speech_entry.h"
#include "model_catalog/speech_models.h"
#include "pipeline/asr_readiness.h"
#include "pipeline/job_bookkeeping.h"
#include "pipeline/json_lookup.h"
#include "processing/auto_retry.h"
#include "workspace/memo_reads.h"
#include "workspace/settings_route.h"
#include "workspace_database/read_snapshots.h"
#include "workspace_database/record_store.h"

namespace processing {

using pipeline::json_lookup::at;

namespace {

// The installed runtime package of a component, described for the status document; null when
// none is installed or the lookup fails.
Value runtime_description(std::string_view component) {
  // Without a storage root there is nowhere to look for a package, which is answered the same way
  // as no package.
  const auto root = local_ai_models::model_storage_root();
  if (!root) return Value();
  // Any name other than "llm" is looked up as the speech recognition runtime.
  const auto kind = component == "llm" ? local_ai_runtime::RuntimeComponent::Llm : local_ai_runtime::RuntimeComponent::Asr;
  const auto status = local_ai_runtime_packages::installed_runtime(*root, kind);
  if (!status || !status->installed) return Value();
  return Value{{"component", component},
               {"installed", true},
               {"backend", status->backend},
               {"version", status->version},
               {"executablePath", status->executable}};
}

// Answers the speech readiness questions from live program state. It holds references only, so an
// object must not outlive the services and the processing service it was built from; the one use
// below keeps it on the stack for a single check.
class ProgramAsrReadiness final : public pipeline::AsrReadinessSources {
 public:
  ProgramAsrReadiness(const ReadinessServices& services, ProcessingService& s) : services_(services), s_(s) {}
  std::optional<std::string> active_session_model() override {
    // A failed lookup, a null and an empty id all mean that no recording session holds a model.
    auto held = services_.active_speech_model_id();
    if (held && held->is_string() && !held->get<std::string>().empty()) return held->get<std::string>();
    return std::nullopt;
  }
  core::Result<std::string> effective_batch_model() override {
    // Read anew for each question, so a changed preference takes effect at the next check. Unlike
    // the closure below, this passes on the id without saying whether it was a fallback.
    const Value preferences = TRY(read_preferences(s_));
    return model_catalog::effective_batch_model(preferences, locale::current_locale()).id;
  }
  core::Result<std::filesystem::path> whisper_model_path(std::string_view model) override {
    return local_ai_models::whisper_model_path(model, local_ai_models::never_stopped);
  }
  core::Result<std::optional<std::filesystem::path>> runtime_executable() override {
    // Two outcomes are kept apart: an error when the lookup itself fails, and an empty value when
    // it succeeds but finds no executable.
    local_ai_runtime::ProgramSpeechRuntimeHost host;
    const auto executable = TRY(host.runtime_executable());
    if (!executable) return std::optional<std::filesystem::path>();
    return std::optional<std::filesystem::path>(executable->path);
  }
  Value model_download_status(std::string_view model) override { return model_catalog::speech_download_status(model); }
  core::Result<Value> speech_model_entry(std::string_view model) override {
    return model_catalog::speech_model_entry(model);
  }

 private:
  const ReadinessServices& services_;
  ProcessingService& s_;
};

}  // namespace

core::Result<Value> read_preferences(ProcessingService& s) {
  workspace_database::WorkspaceWriter* w = s.writer();
  if (!w) return core::fail("The workspace is not open");
  // On the caller's connection when it already holds the writer; beside the writer otherwise.
  if (storage::Connection* held = workspace_database::thread_writer_connection())
    return workspace::read_preferences_for_write(*held);
  // The snapshot route leaves the writer free for others while the preferences are read.
  if (workspace_database::ReadPool* pool = s.read_pool()) return workspace::read_preferences_snapshot({*pool, *w});
  // Reached without a read pool, and only after the held connection has been ruled out, so a
  // thread that has the writer does not ask for its lock a second time.
  auto g = TRY(workspace_database::lock_writer_checked(*w));
  return workspace::read_preferences_for_write(g.connection());
}

// The closures outlive this call, so they own what they need. The weak pointer keeps the
// environment from extending the service's life; each closure that needs the service locks it and
// answers for the case that it has gone.
pipeline::ModelCheckEnvironment program_model_check_environment(ReadinessServices services,
                                                                std::weak_ptr<ProcessingService> service) {
  // Shared so that the closures use one copy of the services, which lives as long as any of them.
  auto ports = std::make_shared<const ReadinessServices>(std::move(services));
  pipeline::ModelCheckEnvironment env;
  env.read_preferences = [service]() -> core::Result<Value> {
    auto s = service.lock();
    if (!s) return core::fail("The processing service is not running");
    return read_preferences(*s);
  };
  // The second member tells the check that the chosen model is a fallback and not the stored
  // preference.
  env.effective_batch_model = [](const Value& preferences) {
    const auto choice = model_catalog::effective_batch_model(preferences, locale::current_locale());
    return std::pair<std::string, bool>(choice.id, choice.fallback);
  };
  // The path is dropped: the check needs to know just whether the model can be found, and TRY
  // passes on the error if not.
  env.whisper_model_path = [](const std::string& model) -> core::Status {
    TRY(local_ai_models::whisper_model_path(model, local_ai_models::never_stopped));
    return {};
  };
  // Reduces the catalogue entry to the two facts the check gets: whether the model is for
  // embeddings and whether it can summarise.
  env.answer_catalog_entry = [](const std::string& model) -> core::Result<Value> {
    const auto entry = TRY(ask_ai_models::catalog_entry(model));
    return Value{{"embedding", entry.role == ask_ai_models::ModelRole::Embedding},
                 {"summary", entry.summary_supported}};
  };
  env.resolve_installed_model = [](const std::string& model) -> core::Status {
    TRY(ask_ai_models::resolve_installed_model(model, local_ai_models::never_stopped));
    return {};
  };
  // Available requires a literal true under "ready"; a missing or differently typed value counts
  // as not available. The reason is copied when it is a string, so its absence means that none was
  // given.
  env.speaker_backend = [ports]() -> core::Result<Value> {
    const Value backend = TRY(ports->speaker_backend());
    Value out{{"available", at(backend, "/ready") == true}, {"models", at(backend, "/models")}};
    if (at(backend, "/unavailable").is_string()) out["unavailable"] = at(backend, "/unavailable");
    return out;
  };
  env.batch_asr_readiness = [ports, service]() -> Value {
    // The locked pointer is held to the end of the check, which keeps the service alive while
    // sources refers to it. A service that has gone is reported as not ready instead of as an
    // error.
    auto s = service.lock();
    if (!s) return Value{{"ready", false}, {"error", "The processing service is not running"}};
    ProgramAsrReadiness sources(*ports, *s);
    return pipeline::batch_asr_readiness(sources);
  };
  env.installed_runtime = [](std::string_view component) { return runtime_description(component); };
  env.backend_preference = [] { return local_ai_runtime::backend_preference_name(); };
  env.resume_deferred = [ports, service] {
    // The list of outcomes is discarded, since nothing here waits for the sweep's result.
    if (auto s = service.lock()) (void)resume_deferred_processing(*s, ports->catalog_view);
  };
  env.spawn = [ports](std::function<void()> task) { ports->spawn(std::move(task)); };
  return env;
}

// An empty list is also the answer when the workspace is closed, there is no read pool or the
// inputs cannot be loaded. The callbacks below capture the service, its clock, the writer and the
// pool by reference or raw pointer, so the environment must not be kept after this call.
std::vector<std::pair<std::string, std::string>> resume_deferred_processing(
    ProcessingService& s, std::function<core::Result<Value>()> catalog_view) {
  workspace_database::WorkspaceWriter* w = s.writer();
  if (!w) return {};
  pipeline::ResumptionEnvironment env;
  workspace_database::ReadPool* pool = s.read_pool();
  if (!pool) return {};
  {
    // Preferences, the summary setting and the memos come from a single load. The sweep works on
    // these copies, and nothing from the load stays open beyond this block.
    auto inputs = workspace::load_resume_inputs({*pool, *w});
    if (!inputs) return {};
    env.preferences = std::move(inputs->preferences);
    env.auto_summarize_preference = inputs->auto_summarize;
    env.memos = std::move(inputs->memos);
  }
  // Taken once, so all memos of a sweep are judged against the same status.
  env.status = s.ai().status_json();
  const core::Clock& clock = s.clock();
  // The time is read at each question, so a long sweep does not judge later memos by its starting
  // time. Part seconds are cut off: 1500 ms after the epoch counts as 1.
  env.auto_retry_due = [&clock](const Value& memo) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
    return auto_retry_due(memo, now);
  };
  env.cloud_connection = [w, pool](const Value& memo) -> core::Result<std::optional<Value>> {
    const std::string id = core::json::member_text(memo, "id");
    // Captures the id by reference, which holds because the resolver runs before this callback
    // returns. The same resolver serves both the held connection and the snapshot.
    auto resolve = [&id](storage::Connection& conn) {
      return cloud_ai::resolve_audio_connection(conn, id, "transcription_file", std::nullopt);
    };
    // On the caller's connection when it already holds the writer.
    if (storage::Connection* held = workspace_database::thread_writer_connection()) return resolve(*held);
    return workspace_database::light_snapshot<std::optional<Value>>({*pool, *w}, resolve);
  };
  env.cloud_summary_authorized = [w, pool](const Value& memo) -> core::Result<bool> {
    const std::string id = core::json::member_text(memo, "id");
    auto resolve = [&id](storage::Connection& conn) { return cloud_ai::summary_sends_automatically(conn, id); };
    // Same choice of connection as above: a thread holding the writer reads through it and so sees
    // its own uncommitted changes.
    if (storage::Connection* held = workspace_database::thread_writer_connection()) return resolve(*held);
    return workspace_database::light_snapshot<bool>({*pool, *w}, resolve);
  };
  env.catalog_view = std::move(catalog_view);
  // Resubmission goes through the service's normal submission, so a refusal there comes back to
  // the sweep as an error; a successful result is dropped.
  env.submit = [&s](std::string_view memo_id, std::string_view mode, const Value& options) -> core::Status {
    TRY(s.submit(memo_id, mode, options, false));
    return {};
  };
  env.record_failure = [w, &clock, &s](std::string_view memo_id, std::string_view reason_code) {
    pipeline::record_auto_attempt_failure(*w, memo_id, reason_code, clock, s.parts().journal_processing);
  };
  return pipeline::resume_deferred_processing(env);
}

}  // namespace processing

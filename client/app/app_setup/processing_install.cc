#include "app_setup/processing_install.h"

#include <mutex>
#include <utility>
#include <vector>

#include "analytics/analytics.h"
#include "analytics/processing.h"
#include "app_runtime/bridge_services.h"
#include "app_runtime/shell_event_emitter.h"
#include "app_runtime/speaker_model_services.h"
#include "cloud_ai/selections.h"
#include "cloud_ai/tables.h"
#include "cloud_speech/authorize.h"
#include "cloud_speech/transcribe.h"
#include "core/journal.h"
#include "diagnostic_bridge/events.h"
#include "external_recorder/diagnostics/journal_state.h"
#include "local_ai_runtime/speech_runtime_host.h"
#include "locale/locale_state.h"
#include "app_setup/external_recorder_services.h"
#include "app_setup/model_ports.h"
#include "model_catalog/catalog_view.h"
#include "model_catalog/preferences.h"
#include "model_catalog/speech_models.h"
#include "pipeline/json_lookup.h"
#include "pipeline/stages/stop_processing.h"
#include "processing/auto_retry.h"
#include "processing/local_transcriber.h"
#include "processing/readiness.h"
#include "processing/speaker_host.h"
#include "processing/summary_host.h"
#include "processing_progress/error_class.h"
#include "processing_status/busy_status.h"
#include "recording/integrity/integrity.h"
#include "recording/memo_save.h"
#include "recording_windows/tray.h"
#include "shared_objects/service_slots.h"
#include "speaker_process/worker_child.h"
#include "summary_generation/local_completion.h"
#include "translation/refinement.h"
#include "translation/service.h"
#include "workspace/memo_decorations.h"
#include "translation/translation.h"
#include "workspace/imports/import_services.h"
#include "workspace/organize/batch_actions.h"
#include "workspace/router/register.h"
#include "workspace_database/record_store.h"
#include "app_setup/router_wiring.h"

namespace processing {

using pipeline::json_lookup::at;

namespace {

// The service in the app's managed state; stopping it is the quit path's "AiService::shutdown".
// The newest install() wins, as its registrations replaced the earlier ones.
struct Installed {
  std::shared_ptr<ProcessingService> service;
  std::shared_ptr<const pipeline::ModelCheckEnvironment> check;  // the readiness check's lookups
};
struct InstalledSlot {
  mutable std::mutex mu;
  std::shared_ptr<const Installed> current;  // guarded by mu
};

std::shared_ptr<const Installed> installed_holder(app::App& app) {
  auto slot = app.state.get<InstalledSlot>();
  if (!slot) return nullptr;
  std::lock_guard lock(slot->mu);
  return slot->current;
}

void put_installed(app::App& app, std::shared_ptr<const Installed> installed) {
  app.state.manage(std::make_shared<InstalledSlot>());
  auto slot = app.state.get<InstalledSlot>();
  std::shared_ptr<const Installed> earlier;
  {
    std::lock_guard lock(slot->mu);
    earlier = std::exchange(slot->current, std::move(installed));
  }
  // An earlier service, if nothing else holds it, stops here, outside the lock.
}

// The sweep over the memos that wait for a model, on the app's tasks like the other sweeps.
void spawn_waiting_sweep(app::App& app, std::weak_ptr<ProcessingService> weak) {
  app.tasks.spawn([&app, weak = std::move(weak)] {
    if (auto s = weak.lock())
      (void)resume_deferred_processing(*s, [&app] { return model_catalog::catalog_view(*app_setup::model_ports(app)); });
  });
}

// Services whose worker outlived the quit's wait. Never destroyed, and reachable, so leak checks
// stay quiet about them.
void keep_until_exit(std::shared_ptr<ProcessingService> service) {
  static constinit std::mutex mu;
  static auto* const kept = new std::vector<std::shared_ptr<ProcessingService>>();
  std::lock_guard lock(mu);
  kept->push_back(std::move(service));
}

// The file route of cloud transcription, on the workspace the service writes to.
class CloudFileTranscriber final : public CloudTranscriber {
 public:
  CloudFileTranscriber(std::function<workspace_database::WorkspaceWriter*()> writer, const core::Clock* clock)
      : writer_(std::move(writer)), clock_(clock) {}
  core::Result<Value> transcribe(pipeline::ProcessingJob& job, const std::filesystem::path& wav,
                                 double duration_seconds) override {
    workspace_database::WorkspaceWriter* w = writer_ ? writer_() : nullptr;
    if (w == nullptr) return core::fail("The workspace is not open");
    cloud_asr::TranscribeInput in;
    in.writer = w;
    in.memo_id = job.memo_id;
    in.destination = at(job.request, "/cloud_transcription");
    in.audio_path = wav;
    in.cancel = job.cancel.get();
    in.chain_context = pipeline::task_view(job.request, job.memo_id);
    in.duration_seconds = duration_seconds;
    in.clock = clock_;
    return cloud_asr::transcribe_recording(in);
  }

 private:
  std::function<workspace_database::WorkspaceWriter*()> writer_;
  const core::Clock* clock_;
};

}  // namespace

core::Result<summary_generation::LocalModelEndpoint> llm_endpoint(const pipeline::AiService& ai) {
  const Value status = ai.status_json();
  const Value& port = at(status, "/ports/llm");
  if (!port.is_number_unsigned() || port.get<uint64_t>() == 0 || port.get<uint64_t>() > 65535)
    return core::fail(std::string(summary_generation::kLocalRuntimeCouldNotStart));
  summary_generation::LocalModelEndpoint endpoint;
  endpoint.base_url = "http://127.0.0.1:" + std::to_string(port.get<uint64_t>()) + "/v1";
  return endpoint;
}

std::shared_ptr<ProcessingService> installed_service(app::App& app) {
  auto installed = installed_holder(app);
  return installed ? installed->service : nullptr;
}

core::Result<Value> submit_processing_request(app::App& app, std::string_view memo_id, std::string_view action,
                                              const Value& body, bool interactive) {
  auto s = installed_service(app);
  if (!s) return core::fail(std::string(kNotRunning));
  return s->submit(memo_id, action, body.is_object() ? body : Value::object(), interactive);
}

core::Result<Value> recover_interrupted_processing(app::App& app, std::string_view memo_id, bool trash) {
  auto s = installed_service(app);
  if (!s) return core::fail(std::string(kNotRunning));
  workspace_database::WorkspaceWriter* w = s->writer();
  if (!w) return core::fail("The workspace is not open");
  return pipeline::stop_memo_processing(s->ai(), *w, std::string(memo_id), trash, nullptr, s->clock());
}

core::Result<Value> run_batch_action(app::App& app, const Value& body) {
  auto s = installed_service(app);
  if (!s) return core::fail(std::string(kNotRunning));
  auto ws = TRY(workspace::router::managed_state(app));
  workspace::BatchStep step = [s](const std::string& memo_id, bool trash, Value& batch) -> core::Result<Value> {
    workspace_database::WorkspaceWriter* w = s->writer();
    if (!w) return core::fail("The workspace is not open");
    return pipeline::stop_memo_processing(s->ai(), *w, memo_id, trash, &batch, s->clock());
  };
  return workspace::run_batch_action(*ws, ws->batch_lock(), step, body);
}

Value resume_waiting_work(app::App& app) {
  if (auto s = installed_service(app)) spawn_waiting_sweep(app, s);
  return Value{{"ok", true}};
}

core::Status begin_model_check(app::App& app) {
  auto held = installed_holder(app);
  if (!held || !held->service) return core::fail(std::string(kNotRunning));
  pipeline::begin_model_check(held->service->ai(), *held->check);
  return {};
}

Value batch_asr_readiness(app::App& app) {
  auto held = installed_holder(app);
  if (!held || !held->check || !held->check->batch_asr_readiness)
    return Value{{"ready", false}, {"error", std::string(kNotRunning)}};
  return held->check->batch_asr_readiness();
}

core::Result<std::string> resolve_asr_install_model(app::App& app) {
  auto s = installed_service(app);
  if (!s) return core::fail(std::string(kNotRunning));
  const Value preferences = TRY(read_preferences(*s));
  return model_catalog::candidate_batch_model(preferences, locale::current_locale());
}

core::Result<std::string> resolve_llm_install_model(app::App& app) {
  auto s = installed_service(app);
  if (!s) return core::fail(std::string(kNotRunning));
  return model_catalog::default_ai_model(TRY(read_preferences(*s)));
}

void shutdown_ai_service(app::App& app) {
  if (auto held = installed_holder(app)) {
    // A worker still inside a job after the bound reaches its service until the process ends:
    // that reference is never released.
    if (auto s = held->service; s && !s->shutdown(kQuitWait)) keep_until_exit(s);
    // A stopped speaker run's reader and reaper end once its worker is gone; they read tables the
    // process frees as it exits (bounded: a worker that will not die is left to the system).
    (void)speaker_process::wait_for_reapers_within(kQuitWait, *app.clock);
    return;
  }
  if (auto ai = app.state.get<pipeline::AiService>()) ai->shutdown();
}

void raise_ai_service_shutdown_flag(app::App& app) {
  if (auto held = installed_holder(app); held && held->service) {
    held->service->ai().raise_shutdown_flag();
    return;
  }
  if (auto ai = app.state.get<pipeline::AiService>()) ai->raise_shutdown_flag();
}

std::shared_ptr<SpeakerModels> speaker_models_of_backend(std::function<core::Result<Value>()> backend) {
  auto available = [backend] {
    // Models that cannot be installed here (no verified checksums) leave the speakers out rather
    // than have the recording wait for them; a running installation is waited for, and so is a
    // backend whose state could not be read.
    auto state = backend();
    if (!state) return true;
    return !state->contains("unavailable") || at(*state, "/downloading") == true;
  };
  auto ready = [backend] {
    auto state = backend();
    return state && at(*state, "/ready") == true;
  };
  return program_speaker_models(std::move(available), std::move(ready));
}

std::shared_ptr<ProcessingService> install(app::App& app, std::shared_ptr<pipeline::AiService> ai,
                                           ServiceParts parts) {
  // The app's clock unless the caller chose another one.
  if (parts.clock == &core::real_clock() && app.clock) parts.clock = app.clock;
  // The parts hold what they reach (the workspace state, the shell's emitter), so the worker never
  // looks into the app's managed state, which is torn down in no fixed order.
  if (!parts.writer || !parts.read_pool || !parts.voiceprint_key) {
    struct Held {
      std::mutex mu;
      std::shared_ptr<workspace::WorkspaceState> ws;  // guarded by mu; set once found
      workspace::WorkspaceState* get(app::App& app) {
        std::lock_guard lock(mu);
        if (!ws)
          if (auto found = workspace::router::managed_state(app)) ws = *found;
        return ws.get();
      }
    };
    auto held = std::make_shared<Held>();
    if (auto ws = workspace::router::managed_state(app)) held->ws = *ws;
    if (!parts.voiceprint_key)
      parts.voiceprint_key = [&app, held]() -> core::Result<std::string> {
        auto* ws = held->get(app);
        if (!ws) return core::fail("The workspace is not open");
        return ws->voiceprint_key();
      };
    if (!parts.writer)
      parts.writer = [&app, held]() -> workspace_database::WorkspaceWriter* {
        auto* ws = held->get(app);
        return ws ? &ws->writer() : nullptr;
      };
    if (!parts.read_pool)
      parts.read_pool = [&app, held]() -> workspace_database::ReadPool* {
        auto* ws = held->get(app);
        return ws ? &ws->read_pool() : nullptr;
      };
  }
  if (parts.data_root.empty())
    if (auto ws = workspace::router::managed_state(app)) parts.data_root = (*ws)->data_dir();
  if (!parts.transcriber)
    parts.transcriber =
        std::make_shared<RuntimeTranscriber>(local_ai_runtime::program_speech_runtime(), nullptr, parts.writer,
                                             core::real_clock(), EventSink{},
                                             []() -> core::Result<std::filesystem::path> {
                                               return std::filesystem::path(TRY(shared_objects::model_storage_root()));
                                             });
  // Each local summary starts its own server child, which the AI service status then reports.
  if (!parts.summary) parts.summary = started_server_models();
  if (!parts.speakers && parts.identify_speakers) {
    // Ready when the speaker subsystem resolves its backend with every model file verified.
    parts.speakers = speaker_models_of_backend(app::speaker_backend_state);
  }
  // A recording with a capture-integrity record takes the full-record write; the others the light one.
  if (!parts.has_integrity_record) {
    parts.has_integrity_record = [](storage::Connection& conn, std::string_view memo_id) -> core::Result<bool> {
      return TRY(recording::integrity::load_integrity(conn, memo_id)).has_value();
    };
  }
  if (!parts.cloud_commit.memo_lifecycle_generation) parts.cloud_commit.memo_lifecycle_generation = cloud_ai::memo_lifecycle_generation;
  if (!parts.cloud) parts.cloud = std::make_shared<CloudFileTranscriber>(parts.writer, parts.clock);
  if (!parts.authorize_cloud_audio) {
    // Null: no cloud audio destination is selected and the recording takes the local route.
    parts.authorize_cloud_audio = [writer = parts.writer](std::string_view memo_id, const Value& request) -> core::Result<Value> {
      workspace_database::WorkspaceWriter* w = writer ? writer() : nullptr;
      if (w == nullptr) return Value();
      auto record = TRY(cloud_asr::authorize_file_submission(*w, memo_id, request, locale::current_locale()));
      return record ? std::move(*record) : Value();
    };
  }
  // The cloud summary's plan for the job: null when the local model writes the summary.
  if (!parts.cloud_summary_destination) {
    parts.cloud_summary_destination = [writer = parts.writer](std::string_view memo_id, const Value& request,
                                                              bool allow_automatic) -> core::Result<Value> {
      workspace_database::WorkspaceWriter* w = writer ? writer() : nullptr;
      if (!w) return Value();
      auto guard = TRY(workspace_database::lock_writer_checked(*w));
      auto plan = TRY(cloud_ai::plan_cloud_summary(guard.connection(), memo_id, request, allow_automatic));
      return plan ? *plan : Value();
    };
  }
  // No recorder document, or no stored choice, means the device has no setting.
  if (!parts.device_auto_summarize) {
    parts.device_auto_summarize = [&app](std::string_view device_id) {
      return app_setup::recorder_device_auto_summarize(app, device_id);
    };
  }
  if (!parts.refine_translations) {
    parts.refine_translations = [writer = parts.writer](const Value& memo, const std::vector<Value>& segments,
                                                        const std::function<bool()>& give_way)
        -> core::Result<std::vector<Value>> {
      workspace_database::WorkspaceWriter* w = writer ? writer() : nullptr;
      if (!w) return core::fail("Workspace is unavailable");
      translation::RefinementPorts ports;
      ports.translate = [](const translation::TranslationRequest& request)
          -> core::Result<translation::TranslationOutput> {
        translation::TranslationEngine* engine = translation::translation_service().engine();
        if (!engine) return core::fail(std::string(translation::kRuntimeCouldNotStart));
        return engine->translate(request);
      };
      ports.preferred_model = [] { return translation::translation_service().preferred_model(); };
      ports.paused = give_way;
      return translation::refine_bilingual_transcript(*w, memo, segments, ports);
    };
  }
  if (!parts.unload_translation_model) {
    parts.unload_translation_model = translation::unload_resident_translation_model;
  }
  // Analytics are advisory: what the analytics answer never reaches the job.
  if (!parts.analytics.processing_event) parts.analytics.processing_event = analytics_processing::record_processing_event;
  if (!parts.analytics.record_result) {
    parts.analytics.record_result = [](std::string_view feature, std::string_view action) {
      if (auto state = analytics::instance()) state->record_result(feature, action, true, std::nullopt);
    };
  }
  if (!parts.analytics.processing_started) {
    parts.analytics.processing_started = [](std::string_view task_id, const Value& memo, const Value& snapshot,
                                            bool transcribes, bool summary_stage) {
      analytics_processing::record_processing_started(task_id, memo, snapshot, transcribes, summary_stage);
    };
  }
  if (!parts.notes_ready) {
    parts.notes_ready = [&app] { return recording::notify_processing_finished(app, true); };
  }
  if (!parts.transcript_ready) {
    parts.transcript_ready = [&app] { return recording::notify_processing_finished(app, false); };
  }
  // Admission checks the selected AI model, read from the stored preferences at each request.
  auto for_models = std::make_shared<std::weak_ptr<ProcessingService>>();
  auto selected_model = [for_models]() -> std::optional<std::string> {
    auto s = for_models->lock();
    if (!s) return std::nullopt;
    auto preferences = read_preferences(*s);
    if (!preferences) return std::nullopt;
    return model_catalog::default_ai_model(*preferences);
  };
  if (!parts.models) parts.models = catalog_admission_models(selected_model);
  // Each start of a job names the summary model the preferences select at that moment.
  if (!parts.default_ai_model) parts.default_ai_model = selected_model;
  // The end of every job goes to the diagnostics bridge; the report is advisory, so what the
  // bridge answers never reaches the job.
  if (!parts.job_ended) {
    parts.job_ended = [&app](const JobEndReport& end) {
      diagnostic_bridge::JobEnd bridge_end;
      bridge_end.memo_id = end.memo_id;
      bridge_end.task_id = end.task_id;
      bridge_end.mode = end.mode;
      bridge_end.succeeded = end.succeeded;
      bridge_end.cancelled = end.cancelled;
      bridge_end.source_complete = end.source_complete;
      app::record_job_end(app, bridge_end);
    };
  }
  // The recorder diagnostics journal; a diagnostic, so nothing of it reaches the write.
  if (!parts.journal_processing) {
    parts.journal_processing = [](const Value& memo) { external_recorder::diagnostics::journal_recording_processing(memo); };
  }
  if (!parts.transcription_requested) {
    parts.transcription_requested = [](std::string_view task_id, std::string_view memo_id, std::string_view mode) {
      std::optional<std::string> task;
      if (!task_id.empty()) task = std::string(task_id);
      diagnostic_bridge::record_transcription_requested(task, memo_id, mode);
    };
  }
  if (!parts.transcript_committed) {
    parts.transcript_committed = [](const Value& memo, const std::string& task_id) {
      diagnostic_bridge::record_transcription_succeeded(memo, task_id);
    };
  }
  // The sweep over the memos that wait for a model, on the app's tasks like the other sweeps.
  if (!parts.resume_waiting_for_models) {
    parts.resume_waiting_for_models = [&app, for_models] {
      if (for_models->expired()) return;
      spawn_waiting_sweep(app, *for_models);
    };
  }
  if (!parts.events) {
    auto emitter = std::make_shared<workspace::ShellEventEmitter>(app.shell);
    parts.events = [emitter](std::string_view event, const Value& payload) {
      (void)emitter->emit(std::string(event), payload);
    };
  }

  // What a full disk kept from being written reaches the readers of a recording meanwhile.
  {
    workspace::MemoDecorations decorations = *workspace::memo_decorations();
    std::weak_ptr<pipeline::AiService> held = ai;
    decorations.unsaved_memo = [held](const Value& stored) -> std::optional<Value> {
      auto a = held.lock();
      return a ? a->unsaved_memo(stored) : std::nullopt;
    };
    decorations.unsaved_ids = [held]() -> std::vector<std::string> {
      auto a = held.lock();
      return a ? a->unsaved_ids() : std::vector<std::string>();
    };
    workspace::set_memo_decorations(std::move(decorations));
  }
  auto service = std::make_shared<ProcessingService>(std::move(ai), std::move(parts));
  *for_models = service;
  std::weak_ptr<ProcessingService> weak = service;
  // The readiness check's environment lives as long as the service's holder. The recorder offers
  // no query for the speech model its session holds: the check reads "none", as it always has.
  ReadinessServices readiness{
      .active_speech_model_id = []() -> core::Result<Value> { return Value(); },
      .speaker_backend = app::speaker_backend_state,
      .catalog_view = [&app] { return model_catalog::catalog_view(*app_setup::model_ports(app)); },
      .spawn = [&app](std::function<void()> task) { app.tasks.spawn(std::move(task)); }};
  auto check = std::make_shared<const pipeline::ModelCheckEnvironment>(
      program_model_check_environment(std::move(readiness), weak));
  put_installed(app, std::make_shared<const Installed>(Installed{service, std::move(check)}));


  workspace::ImportServices imports = *workspace::import_services();
  imports.submit_processing = [weak](const std::string& memo_id, const Value& options) -> core::Result<Value> {
    auto s = weak.lock();
    if (!s) return core::fail(std::string(kNotRunning));
    return s->submit(memo_id, "generate", options, false);
  };
  // A finished upload and a stopped recording start the sweep a readiness check ends with.
  imports.resume_automatic_processing = [&app, weak] { spawn_waiting_sweep(app, weak); };
  workspace::set_import_services(std::move(imports));

  recording::SaveServices save = *recording::save_services();
  save.start_automatic_processing = [&app, weak] { spawn_waiting_sweep(app, weak); };
  recording::set_save_services(std::move(save));
  return service;
}

}  // namespace processing

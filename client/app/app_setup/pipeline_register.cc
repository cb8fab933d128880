#include "app_setup/pipeline_register.h"

#include <cstdlib>

#include "ask_ai_runtime/running_server_port.h"
#include "local_ai_models/download_status.h"
#include "local_ai_runtime/speech_runtime_host.h"
#include "pipeline/json_lookup.h"
#include "pipeline/memo_views.h"
#include "workspace/memo_decorations.h"
#include "workspace/owners.h"

namespace pipeline {

using core::json::Value;

namespace {

// The program's managed speech server as the service stops it and reads its port.
class ProgramSpeechRuntime final : public SpeechRuntimeControl {
 public:
  // Never makes the runtime just to stop it (the quit reaches here too).
  void clear_runtime_state() override { local_ai_runtime::stop_program_speech_runtime(); }
  std::optional<uint16_t> try_port() const override {
    const auto [owned, port] = local_ai_runtime::program_speech_runtime().current_endpoint_status();
    if (!owned || port == 0) return std::nullopt;
    return port;
  }
};

}  // namespace

std::shared_ptr<AiService> install_processing_service(app::App& app, AiServiceEnvironment env) {
  if (!env.speech) env.speech = std::make_shared<ProgramSpeechRuntime>();
  // The newest language-model server child still listening, unless the caller chose a port.
  if (!env.llm_port)
    env.llm_port = []() -> std::optional<uint16_t> {
      const auto running = ask_ai_runtime::running_server_port();
      if (!running.found) return std::nullopt;
      return running.port;
    };
  if (!env.whisper_download_state)
    env.whisper_download_state = [](std::string_view model) -> core::Result<Value> {
      return local_ai_models::download_states_json(TRY(local_ai_models::whisper_download_state(model)));
    };
  auto service = std::make_shared<AiService>(std::move(env));
  app.state.manage(service);
  std::weak_ptr<AiService> weak = service;


  workspace::MemoDecorations decorations = *workspace::memo_decorations();
  decorations.queued_jobs = [weak]() -> core::Result<std::vector<std::string>> {
    auto s = weak.lock();
    if (!s) return std::vector<std::string>();
    return s->queued_jobs();
  };
  decorations.processing_status_label = [](Value& memo, std::optional<bool> auto_summary,
                                           const Value& devices) -> core::Status {
    processing_status_label(memo, auto_summary, devices);
    return {};
  };
  decorations.forward_transcription_pause = [weak](Value& memo) -> core::Status {
    if (auto s = weak.lock()) s->annotate_transcription_pause(memo);
    return {};
  };
  decorations.label_may_change = may_hold_retirable_summary_wait;
  // The pause shows only on a memo whose status is "transcribing".
  decorations.pause_may_change = [](std::string_view view) {
    return view.find("\"transcribing\"") != std::string_view::npos;
  };
  workspace::set_memo_decorations(std::move(decorations));
  return service;
}

core::Result<Value> ai_status(app::App& app) {
  auto s = app.state.get<AiService>();
  if (!s) return core::fail("The processing service is not running");
  return s->status_json();
}

core::Result<Value> pause_or_resume_transcription(app::App& app, std::string_view memo_id,
                                                  const std::optional<std::string>& task_id, bool pause) {
  auto s = app.state.get<AiService>();
  if (!s) return core::fail("The processing service is not running");
  return s->request_transcription_pause(std::string(memo_id), task_id, pause);
}

void processing_worker_entry(app::App& app, const WorkerLoop& loop) {
  auto service = app.state.get<AiService>();
  // Setup registers the service before any job can be admitted; a worker without one is a bug.
  if (!service) std::abort();
  loop(app, *service);
}

}  // namespace pipeline

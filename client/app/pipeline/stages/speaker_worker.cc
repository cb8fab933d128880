#include "pipeline/stages/speaker_worker.h"

#include "core/journal.h"

namespace pipeline {

using core::json::Value;
namespace sp = speaker_process;

namespace {

// A stage event of the worker in the chain log, with the run's context (task, backend) and the
// runtime and model that stage used; embeddings always come from the in-process model.
void record_speaker_stage_event(const Value& context, uint32_t child_pid, sp::StagePhase phase,
                                const std::string& stage, Value fields) {
  if (!core::json::member(context, "task_id").is_string()) return;
  if (!fields.is_object()) fields = Value::object();
  for (const auto& [k, v] : context.items()) fields[k] = v;
  fields["stage"] = stage;
  const bool helper = core::json::text_is(core::json::member(context, "backend"), sp::kHelperBackend);
  if (helper && stage != "embedding-inference") {
    fields["runtime"] = sp::kHelperBackend;
    fields["model_id"] = sp::kHelperModelId;
  } else {
    fields["runtime"] = sp::kSherpaBackend;
    fields["model_id"] = sp::kSherpaModelId;
  }
  if (!fields.contains("child_pid")) fields["child_pid"] = child_pid;
  if (phase == sp::StagePhase::Begin) return runtime_journal::record("chain", "stage_begin", fields);
  if (phase == sp::StagePhase::End) return runtime_journal::record("chain", "stage_end", fields);
  fields["workflow_version"] = "speaker-deferred-v1";
  fields["digest"] = fields.contains("segmentation_sha256") ? fields["segmentation_sha256"] : Value();
  fields["model_ref"] = fields.contains("embedding_sha256") ? fields["embedding_sha256"] : Value();
  fields["segmentation_sha256"] = nullptr;
  fields["embedding_sha256"] = nullptr;
  runtime_journal::record("chain", "stage_detail", fields);
}

class ProcessWorker final : public SpeakerWorker {
 public:
  explicit ProcessWorker(sp::WorkerLaunch launch) : launch_(std::move(launch)) {}

  SpeakerOutcome run(const SpeakerWorkerRequest& request, const Value& view, EmbeddingProgress& progress) override {
    sp::RunParameters p{request.audio, request.speaker_count, static_cast<int32_t>(request.threads),
                        request.helper_gate, request.duration_seconds};
    sp::DriverHooks hooks;
    const auto control = request.control;
    hooks.stop = [control]() -> std::optional<sp::Stop> {
      if (!control) return std::nullopt;
      const int32_t word = control->load();
      if (word == 0) return std::nullopt;
      return word == kJobInterrupted ? sp::Stop::retry() : sp::Stop::cancelled();
    };
    hooks.progress = [&progress](int32_t count, int32_t total) { progress.report(count, total); };
    hooks.stage_event = [&view](sp::StagePhase phase, const std::string& stage, Value detail) {
      record_speaker_stage_event(view, 0, phase, stage, std::move(detail));
    };
    auto result = sp::start_and_drive(p, launch_, view, hooks);
    if (auto* output = std::get_if<sp::DiarizationOutput>(&result)) return inference_of(*output);
    const auto& error = std::get<sp::StageError>(result);
    if (const auto* stop = std::get_if<sp::Stop>(&error)) {
      return SpeakerFailure(SpeakerStopped{stop->kind == sp::Stop::Kind::Retry ? StageInterruption::retry_scheduled()
                                                                               : StageInterruption::cancelled()});
    }
    return SpeakerFailure(std::get<std::string>(error));
  }

 private:
  sp::WorkerLaunch launch_;
};

}  // namespace

SpeakerInference inference_of(const sp::DiarizationOutput& output) {
  SpeakerInference out;
  out.result = core::json::to_value(output.result);
  for (const auto& e : output.embeddings)
    out.speakers[e.speaker] = Value{{"embedding", e.values}, {"speech_seconds", e.speech_seconds}};
  return out;
}

std::unique_ptr<SpeakerWorker> process_speaker_worker(sp::WorkerLaunch launch) {
  return std::make_unique<ProcessWorker>(std::move(launch));
}

}  // namespace pipeline

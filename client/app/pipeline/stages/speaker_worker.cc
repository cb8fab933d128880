/*
 * Connects the speaker stage to the supervisor that drives the worker process. Requests become run
 * parameters and hooks, and results, stops and errors are translated between the stage's types and
 * the supervisor's. `run` drives a worker within the call, while `start_beside` hands back a run
 * that the stage polls and joins later; both use the same launch settings and log their stage
 * events through one function.
 */
#include "pipeline/stages/speaker_worker.h"

#include "core/journal.h"
#include "shared_objects/diagnostics_writers.h"
#include "speaker_process/supervisor.h"

namespace pipeline {

using core::json::Value;
namespace sp = speaker_process;

namespace {

// A stage event of the worker in the chain log, with the run's context (task, backend) and the
// runtime and model that stage used; embeddings always come from the in-process model.
void record_speaker_stage_event(const Value& context, uint32_t child_pid, sp::StagePhase phase,
                                const std::string& stage, Value fields) {
  // Without a task id nothing is logged; the check also lets the id be read as a string further
  // down without another test.
  if (!core::json::member(context, "task_id").is_string()) return;
  if (!fields.is_object()) fields = Value::object();
  // The context wins over equally named fields of the event, and the stage, runtime and model, set
  // after it, win over both.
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
  // The argument is a fallback for events that carry no pid of their own.
  if (!fields.contains("child_pid")) fields["child_pid"] = child_pid;
  if (phase == sp::StagePhase::Begin) return runtime_journal::record("chain", "stage_begin", fields);
  if (phase == sp::StagePhase::End) return runtime_journal::record("chain", "stage_end", fields);
  // Phases other than begin and end are logged twice. The task event goes out first, with the
  // hashes under their own names; the chain entry then gets them as `digest` and `model_ref`. The
  // old fields are set to null last, since doing so earlier would lose the values.
  fields["workflow_version"] = "speaker-deferred-v1";
  shared_objects::record_task_event(core::json::member(context, "task_id").get<std::string>(), "speaker_stage", fields);
  fields["digest"] = fields.contains("segmentation_sha256") ? fields["segmentation_sha256"] : Value();
  fields["model_ref"] = fields.contains("embedding_sha256") ? fields["embedding_sha256"] : Value();
  fields["segmentation_sha256"] = nullptr;
  fields["embedding_sha256"] = nullptr;
  runtime_journal::record("chain", "stage_detail", fields);
}

// A skipped stop keeps its reason, and a cancelled one leaves the switch for the return after it.
SpeakerOutcome outcome_of(sp::StageResult result) {
  if (auto* output = std::get_if<sp::DiarizationOutput>(&result)) return inference_of(*output);
  const auto& error = std::get<sp::StageError>(result);
  if (const auto* stop = std::get_if<sp::Stop>(&error)) {
    switch (stop->kind) {
      case sp::Stop::Kind::Retry: return SpeakerFailure(SpeakerStopped{StageInterruption::retry_scheduled()});
      case sp::Stop::Kind::Skipped: return SpeakerFailure(SpeakerStopped{StageInterruption::skipped(stop->reason)});
      case sp::Stop::Kind::Cancelled: break;
    }
    return SpeakerFailure(SpeakerStopped{StageInterruption::cancelled()});
  }
  return SpeakerFailure(std::get<std::string>(error));
}

// The stage's outcome in the supervisor's terms, for closing its span: only the kind counts.
sp::StageResult result_of(const SpeakerOutcome& outcome) {
  if (std::holds_alternative<SpeakerInference>(outcome)) return sp::DiarizationOutput{};
  const auto& failure = std::get<SpeakerFailure>(outcome);
  if (const auto* stopped = std::get_if<SpeakerStopped>(&failure)) {
    switch (stopped->why.kind) {
      case StageInterruption::Kind::Skipped: return sp::StageError(sp::Stop::skipped(stopped->why.reason));
      case StageInterruption::Kind::RetryScheduled: return sp::StageError(sp::Stop::retry());
      case StageInterruption::Kind::Cancelled: break;
    }
    return sp::StageError(sp::Stop::cancelled());
  }
  // A worker failure kind goes over as its message text, so it cannot be told from a text failure
  // afterwards.
  return sp::StageError(speaker_failure_message(failure));
}

// A run on the supervisor thread. Dropping it before a join abandons the run: its worker is
// stopped at the next poll and finished with the stop, so its result is never used.
class SupervisedRun final : public SpeculativeSpeakerRun {
 public:
  // The handle must not be null, since the destructor dereferences it without a test;
  // `start_beside` checks it before building the run.
  explicit SupervisedRun(std::unique_ptr<sp::SupervisorHandle> handle) : handle_(std::move(handle)) {}
  // A joined run passes through here too when the stage drops it, so the handle is also told to
  // abandon after a join.
  ~SupervisedRun() override { handle_->abandon(reason_); }
  bool owns_supervisor() const override { return handle_->joinable(); }
  Value view() const override { return handle_->fields(); }
  bool done() const override { return handle_->done(); }
  std::optional<std::pair<int32_t, int32_t>> take_progress() override { return handle_->take_progress(); }
  SpeakerOutcome join() override { return outcome_of(handle_->join()); }
  void end_parallel_span(const SpeakerOutcome& outcome) override { handle_->end_overlap(result_of(outcome)); }
  void set_release_reason(std::string_view reason) override { reason_ = std::string(reason); }

 private:
  std::unique_ptr<sp::SupervisorHandle> handle_;
  std::string reason_{sp::kAsrNotCommitted};
};

class ProcessWorker final : public SpeakerWorker {
 public:
  explicit ProcessWorker(sp::WorkerLaunch launch) : launch_(std::move(launch)) {}

  SpeakerOutcome run(const SpeakerWorkerRequest& request, const Value& view, EmbeddingProgress& progress) override {
    sp::RunParameters p{request.audio, request.speaker_count, static_cast<int32_t>(request.threads),
                        request.helper_gate, request.duration_seconds};
    sp::DriverHooks hooks;
    // The stop hook holds its own share of the control word, whereas `progress` and `view` are
    // captured by reference, so those hooks must not be called after this function returns.
    const auto control = request.control;
    // The stage's own run ends as a cancelled stop on any word; the job decides what follows.
    hooks.stop = [control]() -> std::optional<sp::Stop> {
      // A missing or zero word lets the run go on; 1 and 2 both come out as cancelled.
      if (!control || control->load() == 0) return std::nullopt;
      return sp::Stop::cancelled();
    };
    hooks.progress = [&progress](int32_t count, int32_t total) { progress.report(count, total); };
    hooks.stage_event = [&view](sp::StagePhase phase, const std::string& stage, Value detail) {
      record_speaker_stage_event(view, 0, phase, stage, std::move(detail));
    };
    return outcome_of(sp::start_and_drive(p, launch_, view, hooks));
  }

  std::unique_ptr<SpeculativeSpeakerRun> start_beside(const SpeakerWorkerRequest& request, const Value& view,
                                                      const core::Clock& clock) override;

 private:
  sp::WorkerLaunch launch_;
};

std::unique_ptr<SpeculativeSpeakerRun> ProcessWorker::start_beside(const SpeakerWorkerRequest& request,
                                                                   const Value& view, const core::Clock& clock) {
  sp::RunParameters p{request.audio, request.speaker_count, static_cast<int32_t>(request.threads),
                      request.helper_gate, request.duration_seconds};
  // The callback is still needed after this call returns, so it captures its own copy of the
  // context, not a reference to the caller's `view`. That copy also goes through the system
  // version step, while the supervisor is given the view as it came in.
  Value context = view;
  sp::effective_os_major(request.helper_gate, context);
  auto handle = sp::SupervisorHandle::spawn(
      p, launch_, request.control, view, clock,
      [context](sp::StagePhase phase, const std::string& stage, Value detail) {
        record_speaker_stage_event(context, 0, phase, stage, std::move(detail));
      });
  if (!handle) return nullptr;
  return std::make_unique<SupervisedRun>(std::move(handle));
}

}  // namespace

// Speakers are keyed by label; if a label came twice, the later embedding would replace the
// earlier one.
SpeakerInference inference_of(const sp::DiarizationOutput& output) {
  SpeakerInference out;
  out.result = core::json::to_value(output.result);
  for (const auto& e : output.embeddings)
    out.speakers[e.speaker] = Value{{"embedding", e.values}, {"speech_seconds", e.speech_seconds}};
  return out;
}

// The launch settings are moved into the worker, which uses them for each run it starts.
std::unique_ptr<SpeakerWorker> process_speaker_worker(sp::WorkerLaunch launch) {
  return std::make_unique<ProcessWorker>(std::move(launch));
}

}  // namespace pipeline

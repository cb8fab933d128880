/*
 * Chooses between the two diarization backends for one worker run. The returned engine passes a
 * DiarizeHelper request to diarize_with_helper; for the other backend it runs the local
 * diarization in this process, with LineEvents turning the run's callbacks into event lines.
 * Either way the caller gets one ResultEvent, holding the output or an error text.
 */
#include "speaker_process/local_engine.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "local_speaker_diarization/local_run.h"
#include "speaker_process/helper_client.h"
#include "speaker_process/helper_engine.h"

namespace speaker_process {

namespace {

namespace lsd = local_speaker_diarization;

std::optional<StagePhase> phase_of(std::string_view name) {
  if (name == "Begin") return StagePhase::Begin;
  if (name == "End") return StagePhase::End;
  if (name == "Detail") return StagePhase::Detail;
  return std::nullopt;
}

// Writes each event at once; a line that cannot be written ends the worker, since the parent
// can no longer follow the run.
class LineEvents final : public lsd::RunEvents {
 public:
  LineEvents(int fd, bool kill_group) : fd_(fd), kill_group_(kill_group) {}
  void stage(std::string_view phase, std::string_view name, nlohmann::json fields) override {
    const auto p = phase_of(phase);
    // A phase name that phase_of does not know drops this event only; the run goes on.
    if (!p) return;
    write(StageEvent{*p, std::string(name), std::move(fields)});
  }
  void progress(int32_t processed, int32_t total) override {
    // Negative counts are raised to 0 before the cast, since -1 would become 4,294,967,295 as an
    // unsigned value.
    write(ProgressEvent{static_cast<uint32_t>(std::max(processed, 0)), static_cast<uint32_t>(std::max(total, 0))});
  }

 private:
  void write(const Event& event) {
    if (write_event_line(event, fd_)) return;
    if (kill_group_) ::kill(0, SIGKILL);
    ::_exit(1);
  }
  int fd_;
  bool kill_group_;
};

DiarizationOutput output_of(lsd::LocalDiarization&& run) {
  DiarizationOutput out;
  out.result.backend = std::move(run.backend);
  out.result.model = std::move(run.model);
  out.result.descriptor = std::move(run.descriptor);
  out.result.speaker_count = run.speaker_count;
  out.result.raw_speaker_count = run.raw_speaker_count;
  out.result.speech_prefilter = std::move(run.speech_prefilter);
  out.result.turns = std::move(run.turns);
  out.embeddings = std::move(run.embeddings);
  return out;
}

}  // namespace

DiarizationEngine local_diarization_engine(speaker_models::ModelSet set) {
  // The closure owns its model set, so the engine can outlive the scope that made it and serve
  // more than one run.
  return [set = std::move(set)](const EngineRun& run) -> Event {
    if (run.request.backend == SpeakerBackend::DiarizeHelper) {
      auto helper = helper_program_path();
      // The lookup's own error is replaced by the fixed launch-rejected text.
      if (!helper) return ResultEvent{std::string(failure_user_text(FailureKind::HelperLaunchRejected))};
      return diarize_with_helper(run, set, *helper);
    }
    const auto dir = speaker_models::speaker_model_dir(run.model_root);
    const lsd::SpeakerModelFiles files{dir / set.segmentation.name, dir / set.embedding.name, set.segmentation.sha256,
                                       set.embedding.sha256};
    LineEvents events(run.out_fd, run.kill_group);
    lsd::RunPorts ports;
    // The ports hold a pointer to `events`, and the callback below refers to `run` and `set`; they
    // are valid only until this call returns.
    ports.events = &events;
    ports.verify_models = [&] { return speaker_models::verify_speaker_models(run.model_root, set); };
    const lsd::LocalRunRequest request{true, run.request.speaker_count, run.request.threads};
    auto result = lsd::run_local_diarization(files, lsd::RunAudio{run.wav, {}}, request, ports);
    if (!result) return ResultEvent{result.error().message};
    return ResultEvent{output_of(std::move(*result))};
  };
}

}  // namespace speaker_process

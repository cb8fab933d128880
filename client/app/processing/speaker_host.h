#pragma once
// The speaker stage as the processing service runs it: the service's workspace and progress, the
// speaker subsystem's worker and models, and the transcript-timing checks of the stage.
#include <memory>
#include <string_view>

#include "pipeline/stages/speaker_stage.h"
#include "processing/processing_service.h"
#include "processing/summary_host.h"

namespace processing {

// The records the speaker stage leaves for the task's diagnostics ("speaker_stage" events).
void write_speaker_stage_diagnostic(const ProcessingService& s, const pipeline::ProcessingJob& job,
                                    std::string_view stage, Value fields);

class ServiceSpeakerHost final : public pipeline::SpeakerStageHost {
 public:
  ServiceSpeakerHost(ProcessingService& s, workspace_database::WorkspaceWriter& w, SpeakerModels& models);
  pipeline::JobHost& jobs() override { return jobs_; }
  pipeline::SpeakerWorker& worker() override { return models_.worker(); }
  core::Result<Value> load_memo_for_processing(std::string_view memo_id) override;
  core::Result<std::string> sha256_file(const std::filesystem::path& path) override;
  core::Result<std::string> cached_file_sha256(const std::filesystem::path& path) override;
  // Linux has no diarisation helper program: the gate stays closed.
  std::optional<int> helper_os_major() override { return std::nullopt; }
  uint32_t default_thread_count() override;
  core::Result<Value> validate_cloud_words(const Value& memo, std::string_view audio_sha256,
                                           double duration_seconds) override;
  core::Result<pipeline::SpeakerRelabelling> relabel_speakers_in_order(const Value& memo, const Value& words,
                                                                       pipeline::SpeakerInference& inference) override;
  core::Result<Value> run_identity(const Value& view, pipeline::ProcessingJob& job, const Value& speakers) override;
  core::Result<Value> commit_speaker_attribution(pipeline::ProcessingJob& job, const Value& input) override;
  void write_diagnostic(const pipeline::ProcessingJob& job, std::string_view stage, const Value& fields) override {
    write_speaker_stage_diagnostic(s_, job, stage, fields);
  }

 private:
  ProcessingService& s_;
  workspace_database::WorkspaceWriter& w_;
  SpeakerModels& models_;
  StoredSummaryEtaHistory history_;
  ServiceJobHost jobs_;
};

// The program's speaker models: readiness from the speaker subsystem's backend resolution, and its
// inference worker.
// `available`: whether this build identifies speakers at all; `models_ready`: whether its models are
// installed and verified.
std::shared_ptr<SpeakerModels> program_speaker_models(std::function<bool()> available,
                                                      std::function<bool()> models_ready);

}  // namespace processing

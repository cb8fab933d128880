#pragma once
// The processing service as the pipeline stages reach it: the job host (workspace, clock,
// progress with the summary estimate), the summary duration history and the summary stage's host
// over the job's models.
#include <memory>
#include <string>

#include "ask_ai_runtime/program_host.h"

#include "pipeline/job_host.h"
#include "pipeline/stages/summary_estimate.h"
#include "pipeline/stages/summary_stage.h"
#include "processing/processing_service.h"
#include "processing/progress.h"

namespace processing {

// The summary duration history kept in the local model storage folder.
class StoredSummaryEtaHistory final : public pipeline::SummaryEtaHistory {
 public:
  std::optional<pipeline::SummaryEstimate> estimate(const pipeline::SummaryEtaKey& key, uint64_t source_chars) override;
  bool revise_total(pipeline::SummaryRevisionState& state, double elapsed, double fraction) override;
  void record_sample(const pipeline::SummaryEtaKey& key, uint64_t source_chars, uint64_t elapsed_ms) override;
};

class ServiceJobHost final : public pipeline::JobHost {
 public:
  ServiceJobHost(ProcessingService& s, workspace_database::WorkspaceWriter& w, pipeline::SummaryEtaHistory& history)
      : s_(s), w_(w), history_(history) {}
  workspace_database::WorkspaceWriter& writer() override { return w_; }
  const core::Clock& clock() override { return s_.clock(); }
  // Summary counters also move the summary estimate.
  core::Status apply_progress_update(pipeline::ProcessingJob& job, std::string_view stage, std::string_view phase,
                                     const pipeline::ProgressCounters& counters, std::string_view state) override;
  core::Status report_progress(pipeline::ProcessingJob& job, std::string_view stage_key, std::string_view phase) override;
  core::Result<bool> auto_summary_permitted(const pipeline::ProcessingJob& job, const Value& memo) override;
  // The inference backend setting of the local models.
  std::string backend_preference() override;
  bool speaker_helper_gate() override { return false; }
  // From the transcription duration history of the local model storage.
  std::optional<transcription_eta::TranscriptionEtaEstimate> estimate_transcription(
      const pipeline::TranscriptionEtaContext& context, double audio_seconds) override;
  void record_transcription_sample(const pipeline::TranscriptionEtaContext& context, uint64_t active_ms,
                                   double audio_seconds) override;

 private:
  void seed_transcription_eta(pipeline::ProcessingJob& job);
  ProgressTarget progress_target(pipeline::ProcessingJob& job);

  ProcessingService& s_;
  workspace_database::WorkspaceWriter& w_;
  pipeline::SummaryEtaHistory& history_;
};

class ServiceSummaryHost final : public pipeline::SummaryStageHost {
 public:
  // `job`: the job whose notes the local model writes (mind maps).
  ServiceSummaryHost(ProcessingService& s, workspace_database::WorkspaceWriter& w, SummaryModels& models,
                     pipeline::SummaryEtaHistory& history, pipeline::ProcessingJob* job = nullptr)
      : s_(s), w_(w), models_(models), history_(history), jobs_(s, w, history), job_(job) {}
  pipeline::JobHost& jobs() override { return jobs_; }
  pipeline::SummaryEtaHistory& eta_history() override { return history_; }
  core::Status capability_gate(std::string_view model_id, std::string_view use) override;
  core::Result<std::optional<pipeline::InstalledLlmRuntime>> installed_runtime() override {
    return models_.installed_runtime();
  }
  core::Result<bool> model_files_installed(std::string_view model_id) override {
    return models_.model_files_installed(model_id);
  }
  core::Result<pipeline::AnswerModelEntry> managed_answer_model(std::string_view model_id) override {
    return models_.managed_answer_model(model_id);
  }
  core::Result<std::shared_ptr<pipeline::SummaryServer>> obtain_server(std::string_view model_id) override;
  core::Result<Value> run_local_notes_model(const Value& settings, const std::string& prompt,
                                            std::string_view progress_label, bool final_notes) override;
  core::Result<Value> validate_notes_structure(const Value& notes, const std::set<uint64_t>& segment_ids) override;
  std::string speaker_display_name(const std::optional<std::string>& assigned, std::string_view id,
                                   std::string_view locale) override;
  std::string localize_speaker_labels(std::string_view text, std::string_view locale) override;
  core::Status mark_summary_waiting_model(pipeline::ProcessingJob& job, const Value& request) override;
  void emit_recording_result_ready(const Value& stored, const Value& memo) override;
  void send_notes_ready_notification(const pipeline::ProcessingJob& job, const Value& stored) override;

 private:
  ProcessingService& s_;
  workspace_database::WorkspaceWriter& w_;
  SummaryModels& models_;
  pipeline::SummaryEtaHistory& history_;
  ServiceJobHost jobs_;
  pipeline::ProcessingJob* job_;
  std::shared_ptr<pipeline::SummaryServer> server_;  // the server the notes go to
  std::string server_model_;                         // the model it serves
};

// Summary models served by a language-model server that runs already, at `endpoint`; it belongs to
// whoever started it, so the stage never stops it.
std::shared_ptr<SummaryModels> running_server_models(
    std::function<core::Result<summary_generation::LocalModelEndpoint>()> endpoint);

// The program's summary models: the installed "llm" runtime and catalogue models, each summary on
// a server child the stage starts for it (through `host`, the program's own when null) and that
// stops when the stage lets go of it.
std::shared_ptr<SummaryModels> started_server_models(std::shared_ptr<ask_ai_runtime::ProgramStartHost> host = nullptr);

}  // namespace processing

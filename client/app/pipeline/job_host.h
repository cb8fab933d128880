#pragma once
// What a running job reaches of the processing service and of its neighbours: the workspace
// writer, the clock, the progress routine of the job body, the automatic-summary decision and the
// transcription time-estimate history. The processing service implements it; tests script it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "pipeline/processing_job.h"
#include "transcription_eta/estimator.h"
#include "workspace_database/writer.h"

namespace pipeline {

struct ProgressCounters {
  std::optional<double> completed;
  std::optional<double> total;
  std::optional<std::string> unit;
};

// The sample context of the transcription time estimate of one job.
struct TranscriptionEtaContext {
  transcription_eta::TranscriptionEtaProfile profile;
  transcription_eta::EtaTaskIds ids;
};

class JobHost {
 public:
  virtual ~JobHost() = default;
  virtual workspace_database::WorkspaceWriter& writer() = 0;
  virtual const core::Clock& clock() = 0;

  // The progress routine of the job body: validates the update against the job's plan, computes
  // percent and estimate and stores `processing_progress`.
  virtual core::Status apply_progress_update(ProcessingJob& job, std::string_view stage, std::string_view phase,
                                             const ProgressCounters& counters, std::string_view state) = 0;
  // One progress step of the job: stage key "summary" selects the summary stage, any other key the
  // transcription stage.
  virtual core::Status report_progress(ProcessingJob& job, std::string_view stage_key, std::string_view phase) = 0;
  // Whether a summary may start automatically for the memo.
  virtual core::Result<bool> auto_summary_permitted(const ProcessingJob& job, const core::json::Value& memo) = 0;

  // The local model settings' inference backend preference ("auto", "cpu", ...).
  virtual std::string backend_preference() = 0;
  // Whether the diarisation helper program may run (operating-system major version above 14).
  virtual bool speaker_helper_gate() = 0;
  virtual std::optional<transcription_eta::TranscriptionEtaEstimate> estimate_transcription(
      const TranscriptionEtaContext& context, double audio_seconds) = 0;
  virtual void record_transcription_sample(const TranscriptionEtaContext& context, uint64_t active_ms,
                                           double audio_seconds) = 0;
};

}  // namespace pipeline

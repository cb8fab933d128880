#pragma once
// The commit of a locally recognised transcript: one write transaction that stores the previous
// results as the recording's result backup and then the new transcript, only while the job owns
// the recording, the recording is not deleted and its revision is the one the attempt started
// from. Any refusal or failure rolls everything back, so the stored memo stays byte-identical.
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "pipeline/processing_job.h"
#include "workspace_database/writer.h"

namespace processing {

inline constexpr std::string_view kDeletedPreserved = "Recording was deleted; previous results were preserved";
inline constexpr std::string_view kTranscriptChanged =
    "Transcript changed while processing; previous results were preserved";
inline constexpr std::string_view kDefaultVad = "silero-v6.2-onnx-clear-silence-v1";

struct LocalAsrCommit {
  std::vector<core::json::Value> segments;
  double duration = 0;
  core::json::Value run_info = core::json::Value::object();  // {segmentation, passages}
  std::string model;
  std::string runtime = "whisper";
  std::string runtime_version = "unknown";
  core::json::Value assets = core::json::Value::array();
  std::string normalized_sha256;
  std::string source_media_sha256;
  core::json::Value recovery_evidence = core::json::Value::array();
};

// The committed memo on success.
core::Result<core::json::Value> commit_local_asr_result(workspace_database::WorkspaceWriter& writer,
                                                        const pipeline::ProcessingJob& job, const LocalAsrCommit& in,
                                                        const core::Clock& clock = core::real_clock());

// The memo edits of a local commit (everything but the transaction frame), for the benchmark.
void apply_local_asr_result(core::json::Value& memo, const pipeline::ProcessingJob& job, const LocalAsrCommit& in,
                            const core::Clock& clock);

}  // namespace processing

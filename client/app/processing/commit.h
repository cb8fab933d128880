#pragma once
// The commits of a recognised transcript (local or cloud): one write transaction that stores the
// previous results as the recording's result backup and then the new transcript, only while the
// job owns the recording, the recording is not deleted and its revision is the one the attempt
// started from. Any refusal or failure rolls everything back, so the stored memo stays
// byte-identical.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "pipeline/processing_job.h"
#include "storage/sqlite.h"
#include "workspace_database/writer.h"

namespace processing {

inline constexpr std::string_view kDeletedPreserved = "Recording was deleted; previous results were preserved";
inline constexpr std::string_view kTranscriptChanged =
    "Transcript changed while processing; previous results were preserved";
inline constexpr std::string_view kDefaultVad = "silero-v6.2-onnx-clear-silence-v1";
inline constexpr std::string_view kRecordingChangedPreserved =
    "Recording changed while processing; previous results were preserved";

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
  // The refined translation records adopted with the transcript, in the same transaction.
  std::vector<core::json::Value> refined_translations;
};

// The committed memo on success.
core::Result<core::json::Value> commit_local_asr_result(workspace_database::WorkspaceWriter& writer,
                                                        const pipeline::ProcessingJob& job, const LocalAsrCommit& in,
                                                        const core::Clock& clock = core::real_clock());

// What the cloud commit asks of the cloud services; an unset one is the workspace's own
// (cloud_ai::memo_lifecycle_generation, cloud_asr::verify_cloud_coverage and
// cloud_asr::mark_local_result_saved); tests replace them.
struct CloudCommitHooks {
  // The recording's lifecycle generation (0 without a lifecycle row), read on the commit's
  // connection inside its transaction.
  std::function<core::Result<int64_t>(storage::Connection& conn, std::string_view memo_id)> memo_lifecycle_generation;
  // Checks that the result covers the whole submitted audio and applies its transcript to the memo
  // (stores nothing itself).
  std::function<core::Status(core::json::Value& memo, const core::json::Value& cloud, std::string_view source_sha256,
                             double duration)>
      verify_cloud_coverage;
  // Marks the cloud audio run as saved locally; an empty id names no run.
  std::function<core::Status(storage::Connection& conn, std::string_view run_id)> mark_local_result_saved;
};

struct CloudAsrCommit {
  core::json::Value cloud = core::json::Value::object();  // the cloud service's result
  std::string source_media_sha256;
  double duration = 0;
};

// The committed memo on success. Refused with "Recording changed while processing; previous
// results were preserved" when the memo was deleted, its revision moved or its lifecycle
// generation is not the one the cloud request was made for.
core::Result<core::json::Value> commit_cloud_asr_result(workspace_database::WorkspaceWriter& writer,
                                                        const pipeline::ProcessingJob& job, const CloudAsrCommit& in,
                                                        const CloudCommitHooks& hooks,
                                                        const core::Clock& clock = core::real_clock());

// The memo edits of a local commit (everything but the transaction frame), for the benchmark.
void apply_local_asr_result(core::json::Value& memo, const pipeline::ProcessingJob& job, const LocalAsrCommit& in,
                            const core::Clock& clock);

}  // namespace processing

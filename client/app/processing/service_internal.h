#pragma once
// What the worker, the job body and the commits share inside the processing module.
#include <chrono>
#include <optional>

#include "core/json.h"
#include "inference_queue/inference_queue.h"
#include "pipeline/memo_updates.h"
#include "processing/processing_service.h"
#include "version_access/version_access.h"

namespace processing {

// The worker's record of the job in progress.
struct ProcessingService::Queued {
  std::shared_ptr<pipeline::ProcessingJob> job;
  // The job's inference turn while it runs; kept through a fault until its settlement is written.
  std::optional<inference_queue::Turn> turn;
};

// The job body: prepare, recognise, commit, later stages, summary. Any error is the job's result.
core::Result<Value> run_job_body(ProcessingService& service, pipeline::ProcessingJob& job);

// `generation.log_attempt_id` and `generation.started_at` of the memo in hand.
void stamp_attempt_lineage(const Value& request, Value& memo, const core::Clock& clock);

using pipeline::resumable_request;

// How long a failure that could not be written waits before it is written again.
inline constexpr std::chrono::milliseconds kFailureWriteRetry = pipeline::kUnsavedRetry;

// Settles a failed or cancelled job on its memo (cancelled when the run state is not 0). A write
// that fails is tried again until it succeeds or the service shuts down.
void settle_failed_job(ProcessingService& service, const pipeline::ProcessingJob& job, std::string_view error);

}  // namespace processing

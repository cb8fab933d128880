#pragma once
// How a job that ran is read once it has ended: the waiting reason, the per-stage outcome words of
// the terminal record, whether the ready transcript is announced, and the announcement's payload.
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/json.h"
#include "pipeline/processing_job.h"

namespace processing {

using core::json::Value;

// The first reason the memo waits after the job ("speakers-waiting-model",
// "summary-waiting-model", "summary-waiting-authorization"), none when it does not wait.
std::optional<std::string> waiting_reason(const Value& memo);

// "asr_outcome", "speaker_outcome" and "summary_outcome" of the terminal record; `memo` is null
// when it could not be read.
Value stage_outcomes(const Value& memo, const Value& request, bool cancelled);

// A ready transcript is announced only for the attempt that produced it: a late or older job
// whose stage success belongs to another attempt stays silent.
bool should_notify_transcript(const Value& memo, const pipeline::ProcessingJob& job, bool succeeded, int32_t run,
                              const std::optional<std::string>& waiting);

// The failure settlement of a job whose body failed (cancelled when its run state is not 0), on
// the memo the job still owns; the caller stamps "updated_at" and saves.
void settle_failed_memo(Value& memo, const pipeline::ProcessingJob& job, std::string_view error, bool cancelled);

// The settlement after a fault of the worker, on a memo the faulted job owns. A memo no longer
// busy with the job is left alone and the reason is returned. `attempt` is the job's attempt id.
std::optional<std::string> settle_faulted_memo(Value& memo, const Value& attempt, std::string_view text,
                                               const core::Clock& clock);

// The payload of "recording-result-ready".
Value result_ready_payload(const Value& memo, const Value& summary_id);

}  // namespace processing

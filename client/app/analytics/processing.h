#pragma once
// Processing analytics: each memo's transcription and summary as tracked tasks (at most 64),
// reported as started, stage changes and finished under the consent generation of their start.
// A job admitted while its memo's task of a type is tracked starts nothing of that type: its stage
// changes and finish reach the tracked task.
// Every operation does nothing while analytics is not initialised or not enabled at the start.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "analytics/analytics.h"

namespace analytics_processing {

// At admission: `job` is the processing job, `recording` the memo record (its "id" keys the
// tasks), `options` the request.
void record_processing_started(std::string_view job, const analytics::Json& recording,
                               const analytics::Json& options, bool transcription, bool summary);
// A tracked task entering `stage`; the same stage again or an untracked task changes nothing.
void record_processing_event(std::string_view job, std::string_view task_type, std::string_view stage);
// The model a tracked task runs on: its "model_id" ("cloud" for the cloud engine, else the model's
// label), its "engine" and, when known, its "backend" (the caller's normalised GPU backend word).
// Sends nothing by itself; the task's finished event carries them.
void record_stage_event(std::string_view job, std::string_view task_type, std::string_view model_id,
                        std::string_view engine, std::optional<std::string_view> backend);
// Ends a tracked task; a summary that fails before it ran is "blocked". `recording` is the memo as
// it stands now: whether an earlier result survived a failure, and the facts of a success.
void record_processing_finished(std::string_view job, std::string_view task_type, std::string_view outcome,
                                std::string_view error_code, const analytics::Json& recording = analytics::Json());

// SipHash-1-3 (both keys zero) of the compact "segments" array followed by one 0xFF byte; none for
// a missing, non-array or empty array. Compared only within one run.
std::optional<uint64_t> segments_fingerprint(const analytics::Json& recording);
// The end of a job that did not succeed, for both of its tasks: "cancelled", "blocked", "timeout"
// (the memo's error) or "failed".
void record_processing_terminal(const std::optional<std::string>& job, bool blocked, bool cancelled,
                                const analytics::Json& memo);

}  // namespace analytics_processing

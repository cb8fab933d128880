#pragma once
// The chain log: the identifiers that let one processing attempt be followed across its stages and
// retries, the closing `stage_end` of a stage span, and the receipt event of a cloud run. Pure
// transformations plus one journal call each; safe on any thread, never fails towards the caller.
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.h"

namespace chain_log {

// {task_id, memo_id, generation_id, operation_id, attempt_id, parent_span_id,
//  previous_attempt_id, source_revision}: copies of the context's members (null when missing),
// `generation_id` the same value as `task_id`, `parent_span_id` the context's `chain_span_id`.
nlohmann::json task_view(const nlohmann::json& context, std::string_view memo_id);

// What the closing of a stage span needs of the span.
struct SpanEnd {
  core::Clock::MonoTime started{};
  const core::Clock* clock = &core::real_clock();
  const nlohmann::json* base_fields = nullptr;  // normally an object of identifiers
  std::string_view stage;
};

// Writes chain/stage_end: the span's base fields under the caller's (the caller's value wins),
// then `stage`, `outcome` and `elapsed_ms` set over whatever the caller gave.
void record_task_event(const SpanEnd& span, std::string_view outcome, nlohmann::json fields);

// The `outcome` a cloud run's stored `status` reads as ("failed" for anything unknown).
std::string_view receipt_outcome(const nlohmann::json& status);
// First 8 bytes of SHA-256 of `run_id` (the empty text when it is not a string), hex.
std::string provider_ref(const nlohmann::json& run_id);

// Writes cloud/cloud_receipt_recorded for a run record of kind "cloud_run" or "cloud_audio_run".
void record_cloud_receipt(std::string_view kind, const nlohmann::json& record);

}  // namespace chain_log

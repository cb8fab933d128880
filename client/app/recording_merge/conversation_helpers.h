#pragma once
// Small questions recorder reconstruction asks about recordings, answered
// here so they read the same members the same way the merge does. Pure; never fail.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "core/json.h"

namespace recording_merge {

using core::json::Value;

struct CaptureTiming {
  int64_t secs = 0;
  std::string provenance;
  bool qualified = false;
  bool operator==(const CaptureTiming&) const = default;
};

bool transcription_settled(const Value& memo);
bool has_complete_transcript(const Value& memo);
std::string transcript_text(const Value& memo);
double memo_duration_seconds(const Value& memo);
std::optional<CaptureTiming> recorder_capture_timing(const Value& memo);
std::string reconstruction_run_key(std::string_view device_id, std::string_view folder_id,
                                   std::span<const Value> fragments);
bool awaiting_whole_record_speakers(const Value& memo);

}  // namespace recording_merge

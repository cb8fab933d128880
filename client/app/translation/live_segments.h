#pragma once
// The JSON form of a live transcript segment and its provisional speaker from the live
// translation phrases.
//
// A live state is an object whose `translation`.`segments` holds the live phrases (`source_id`,
// `source_text`, `pending_source_text`, `speaker`, `speaker_status`, `start`, `end`, ...).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace translation {

// Timing method and version of segments from the whisper runtime, and from the other live model.
inline constexpr std::string_view kWhisperTimingMethod = "whisper.cpp";
inline constexpr std::string_view kSherpaTimingMethod = "sherpa-onnx";
inline constexpr std::string_view kSherpaTimingVersion = "1.13.7";

// "A" or "B" when the segment's phrases all carry that provisional speaker and cover its text
// exactly, each lying within the segment's times; nothing otherwise.
std::optional<std::string> provisional_live_speaker(const core::json::Value& segment,
                                                    const core::json::Value& live_state);

// What the callers of segment_json pass through unchanged.
struct LiveSegmentContext {
  const core::json::Value& live_state;
  std::string_view timing_method;
  const core::json::Value& timing_version;  // a text or null
};

// The live segment {`edited`, `end`, `id`, `speaker`, `speaker_attribution`, `start`, `text`,
// `timing`} of a source segment.
core::json::Value segment_json(const core::json::Value& source, const LiveSegmentContext& context, uint64_t index,
                               double start, double end);

}  // namespace translation

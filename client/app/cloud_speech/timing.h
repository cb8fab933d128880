#pragma once
// The "cloud-audio-v1" timing contract: a cloud transcript enters a recording only through
// verify_cloud_coverage, which proves from the provider's own answer that the result covers the
// whole submitted audio and that every word is anchored in its segment's text (and, for a live
// result, that the saved audio is the audio that was streamed). Later readers re-derive validity
// from the stored recording (cloud_timing_spans): contract, rows digest, source file digest and
// every word's alignment; a manual edit of the rows ends it.
#include <string>
#include <string_view>
#include <optional>

#include "core/error.h"
#include "core/json.h"

namespace cloud_asr {

using core::json::Value;

inline constexpr std::string_view kCoverageNotProven =
    "The service did not prove coverage of the whole submitted audio; the result remains incomplete";
inline constexpr std::string_view kCapturedDiffers = "Captured audio and cloud stream differ; the transcript remains partial";
inline constexpr double kCoverageToleranceSeconds = 0.05;
inline constexpr double kMaxCloudAudioSeconds = 7200.0;

// Each segment copied as a span stamped with the rows digest it was validated under.
Value bind_cloud_spans(const Value& segments, const Value& timing_provenance);

// Checks the result and writes its transcript, diarisation and provenance into `memo`; on any
// failure `memo` is left exactly as given.
core::Status verify_cloud_coverage(Value& memo, const Value& result, std::string_view source_media_sha256,
                                   double submitted_seconds);

// verify_cloud_coverage for a live result at Stop: a failure is the problem text to show (the memo
// unchanged, the transcript staying partial), not an error.
core::Result<std::optional<std::string>> verify_live_result(Value& memo, const Value& result,
                                                            std::string_view source_media_sha256,
                                                            double submitted_seconds);

// The validated cloud spans of a stored recording, or nothing. Never fails loudly.
std::optional<Value> cloud_timing_spans(const Value& memo);

// Installs cloud_timing_spans as the transcript timing code's cloud check.
void register_cloud_timing_check();

// |processed - submitted| <= 0.05 with submitted in (0, 7200], or kCoverageNotProven.
core::Status check_live_coverage(double processed_seconds, double submitted_seconds);

// SHA-256 over the 16-bit little-endian samples of a mono 48 kHz PCM file; headers and other
// chunks are not hashed.
core::Result<std::string> captured_pcm_sha256(const std::string& path);

}  // namespace cloud_asr

#pragma once
// Whether a memo's timing still rests on the audio it has: the hashes a memo records about its
// source media and its normalised audio, the classification of the files against them, the
// `source_version` fingerprint of a receipt and the test that a stored receipt is still current.
// Pure reads of the memo and the file system; hashing goes through the process-wide cache.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "transcript_timing/provenance.h"

namespace transcript_timing {

using core::json::Value;

struct NormalizedAudioState {
  std::string state;  // "missing", "unverified", "changed", "normalized-audio-missing",
                      // "normalized-audio-changed" or "current"
  bool current = false;
  bool operator==(const NormalizedAudioState&) const = default;
};

std::string expected_normalized_sha256(const Value& memo);
std::string expected_source_media_sha256(const Value& memo, std::string_view normalized_sha256);
// The folder whose `uploads` holds the memo folders: the workspace folder start-up set as the
// local data root, else the default data directory.
core::Result<std::filesystem::path> memo_data_dir();
// `uploads/<id>/normalized.wav` under memo_data_dir, when `id` is one plain path component and the
// folder is known.
std::optional<std::filesystem::path> normalized_audio_path(const Value& memo);
NormalizedAudioState normalized_audio_state(const Value& memo);
std::string source_version(const Value& memo, std::string_view normalized_sha256);
// `read`, when given, is read_segments of the memo's segments.
bool timing_receipt_current(const Value& memo, const std::vector<SegmentMembers>* read = nullptr);

}  // namespace transcript_timing

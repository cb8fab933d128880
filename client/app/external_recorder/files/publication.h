#pragma once
// Publication of a receive job into the recorder library: the received file is hashed again and
// must equal what was received, then moved (with its WAV conversion, when the caller made one)
// under the first free name with a rename that never replaces. Every decision reaches the
// manifest before the step that depends on it, so a crash anywhere leaves a receipt from which
// the recovery can tell whether a file was published.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "external_recorder/files/receive_job.h"

namespace external_recorder::files {

inline constexpr int kPublicationCandidates = 10000;

struct PublicationOutcome {
  std::filesystem::path audio_path;  // the conversion when one was published, else the original
  std::vector<std::string> cleanup_errors;
  std::optional<std::filesystem::path> original_path;  // only beside a published conversion
  core::json::Value audio_receipt;
  core::json::Value original_receipt;
};

core::Result<PublicationOutcome> publish_received_audio(ReceiveJob& job, bool with_conversion);
core::Result<std::filesystem::path> publish_without_overwrite(ReceiveJob& job, const OwnedFile& file,
                                                              std::string_view wanted_name);
core::Result<core::json::Value> validate_owned_file(const ReceiveJob& job, const OwnedFile& file);

// The n-th candidate for a wanted name: the name itself for 0, else "stem (n).ext" or "stem (n)".
std::string publication_candidate(std::string_view wanted_name, int n);
// The conversion's name beside an original: its stem (or "Recording") and ".wav".
std::string conversion_name_for(std::string_view original_name);

}  // namespace external_recorder::files

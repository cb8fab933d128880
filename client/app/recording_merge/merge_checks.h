#pragma once
// The tests the selected recordings pass: when loaded, before any audio is decoded, and inside
// the publication transaction (nothing changed meanwhile).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "media_core_binding/media_ops.h"
#include "storage/sqlite.h"
#include "workspace/workspace.h"

namespace recording_merge {

using core::json::Value;

inline constexpr double kMaxMergeSeconds = 43'200;
inline constexpr uint64_t kMaxSourceBytes = 4'294'967'296ull;
inline constexpr uint64_t kMaxTotalBytes = 12'884'901'888ull;
inline constexpr std::string_view kTooLong = "The combined recording would be too long to merge safely";
inline constexpr std::string_view kSourceUnavailable = "A source recording is no longer available";
inline constexpr std::string_view kSourceChanged =
    "A source recording changed during merging. Try again to merge the current version";
inline constexpr std::string_view kSourceAudioChanged =
    "A source recording's audio changed during merging. Try again to merge the current audio";

struct AudioIdentity {
  std::string sha256;
  uint64_t size = 0;
};

// The title in messages: the text, else "Recording".
std::string title_of(const Value& memo);
std::optional<std::string> ineligibility_reason(const Value& memo);
core::Result<std::vector<Value>> load_merge_sources(workspace::Workspace& ws, std::span<const std::string> ids,
                                                    bool reconstruction);
core::Status check_merge_limits(std::span<const Value> sources);
core::Result<std::vector<uint64_t>> source_sample_budgets(std::span<const Value> sources,
                                                          const media_core::CancelFlag* cancel);
// One source's budget: its decoded duration, validated by the media core.
core::Result<uint64_t> source_sample_budget(const Value& source, const media_core::CancelFlag* cancel);
// Samples at 16 kHz for a decoded duration, one second of slack included.
uint64_t sample_budget_for(double seconds);
core::Result<AudioIdentity> hash_audio_file(const std::filesystem::path& path, const media_core::CancelFlag* cancel);
core::Result<std::vector<AudioIdentity>> hash_source_audio(std::span<const Value> sources,
                                                           const media_core::CancelFlag* cancel);
// The audio hashes and the sample budgets of all sources at once, sources side by side on a few
// threads (each decodes its source in full for the budget). Each list fails as its own function
// would, the first failing source in selection order giving the text.
struct SourceAudioInspection {
  core::Result<std::vector<AudioIdentity>> audio;
  core::Result<std::vector<uint64_t>> budgets;
};
SourceAudioInspection inspect_source_audio(std::span<const Value> sources, const media_core::CancelFlag* cancel);
core::Status verify_sources_unchanged(storage::Connection& conn, std::span<const Value> sources,
                                      std::string_view folder_id, std::span<const std::string> content_hashes,
                                      std::span<const AudioIdentity> audio, bool reconstruction);
// A regular file (links followed) at an absolute, non-blank path.
bool audio_file_present(const Value& source_path);

}  // namespace recording_merge

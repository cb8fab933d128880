#pragma once
// The waveform preview of a local recording and its cache "waveform-preview-v2.json" in the memo
// folder, keyed by the source's SHA-256. Every step re-checks that the memo, its file and its
// folder are still the ones it started with; the cache is only put in place under the writer lock
// after those checks, by one rename.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"
#include "workspace/previews/source_checks.h"
#include "workspace_database/writer.h"

namespace workspace {

inline constexpr std::string_view kWaveformCacheName = "waveform-preview-v2.json";
inline constexpr std::string_view kWaveformAlgorithm = "sample-rms-v1";
inline constexpr std::string_view kPreviewSourceChanged = "Recording changed while preparing its preview. Reopen it.";
inline constexpr std::string_view kNotAvailableLocally = "Recording is not available locally";
inline constexpr std::string_view kSourceMissing = "Recording source is missing";
inline constexpr size_t kMaxWaveformCacheBytes = 131'072;

bool is_valid_waveform(const core::json::Value& preview);
bool waveform_cache_is_valid(std::string_view source_sha256, const core::json::Value& cache);
std::optional<std::string> read_waveform_cache_file(const std::filesystem::path& path);
std::optional<core::json::Value> parse_waveform_cache(std::string_view bytes);
core::json::Value waveform_of_cache(const core::json::Value& cache);

// {id, created_at, source_path, source_kind, recorder_source_sha256} of a live local memo.
core::Result<core::json::Value> local_preview_source(storage::Connection& conn, std::string_view memo_id);

struct WaveformCommit {
  std::filesystem::path temp_path;
  std::string bytes;
  std::string source_sha256;
  std::filesystem::path source_path;
  std::filesystem::path folder;
  RecordingSourceIdentity source_identity;
  ImportDirectoryIdentity folder_identity;
  workspace_database::WorkspaceWriter* writer = nullptr;
  core::json::Value preview_source;
  std::string memo_id;
  std::filesystem::path cache_path;
};
struct CommitFailure {
  std::string stage;  // "cache_open", "cache_write", ..., "cache_rename"
  std::string message;
};
std::optional<CommitFailure> commit_waveform_cache(const WaveformCommit& commit);

// Converting the source to 16 kHz into `wav` and measuring it; replaceable by tests.
using WaveformMeasure =
    std::function<core::Result<core::json::Value>(const std::filesystem::path& source, const std::filesystem::path& wav)>;
// The processing pipeline's normaliser (defined with it, pipeline/waveform_measure.cc).
WaveformMeasure default_waveform_measure();

core::Result<core::json::Value> build_waveform_preview(const std::filesystem::path& workspace_dir,
                                                       workspace_database::WorkspaceWriter& writer,
                                                       std::string_view memo_id, std::string_view operation_id,
                                                       const WaveformMeasure& measure = default_waveform_measure());

}  // namespace workspace

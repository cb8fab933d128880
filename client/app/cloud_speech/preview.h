#pragma once
// The audio send preview: what exactly would leave the machine for a role and a recording, which
// the user confirms before anything is sent. It resolves the destination, measures the audio's
// duration under a deadline, takes the file's digest, and proves the file and the recording did
// not change while it measured. It sends nothing.
#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/cancel.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "workspace_database/writer.h"

namespace cloud_asr {

using core::json::Value;

inline constexpr std::string_view kPreparationTimedOut = "Audio duration preparation timed out; no audio was sent. Try again.";
inline constexpr std::string_view kPreviewDuration =
    "Choose positive audio no longer than two hours; the entire recording is sent";
inline constexpr std::string_view kPreviewAudioChanged =
    "Recording audio changed while preparing its duration; review it again";
inline constexpr std::string_view kPreviewRecordingChanged =
    "Recording changed while preparing the audio preview; review it again";
inline constexpr size_t kDurationCacheEntries = 64;

// Prepared durations, first in first out, at most 64.
class AudioDurationCache {
 public:
  struct Entry {
    std::filesystem::path workspace_root;
    std::string memo_id;
    std::filesystem::path source_path;
    std::string source_sha256;
    int64_t generation = 0;
    double duration = 0;
  };
  std::optional<double> find(const Entry& key) const;
  void insert(Entry entry);
  size_t size() const;

 private:
  static bool same_key(const Entry& a, const Entry& b);
  mutable std::mutex mu_;
  std::deque<Entry> entries_;  // guarded by mu_, oldest first
};
AudioDurationCache& audio_duration_cache();

// Succeeds while the flag is clear and the deadline is ahead.
core::Status check_preparation_deadline(const core::CancelFlag& cancel, core::Clock::MonoTime deadline,
                                        const core::Clock& clock);

// The duration of a recording's audio in seconds; the flag stops it.
using DurationMeasure =
    std::function<core::Result<double>(const std::filesystem::path& path, const std::atomic<int32_t>* cancel)>;
// media_core's validation of recorder audio.
core::Result<double> measure_recorder_audio(const std::filesystem::path& path, const std::atomic<int32_t>* cancel);

struct PreviewInput {
  workspace_database::WorkspaceWriter* writer = nullptr;
  std::filesystem::path workspace_root;
  std::string role;
  std::string memo_id;
  std::optional<std::string> model_id;
  std::shared_ptr<core::CancelFlag> cancel;
  core::Clock::MonoTime deadline{};
  const core::Clock* clock = &core::real_clock();
  DurationMeasure measure;  // empty: measure_recorder_audio
  AudioDurationCache* cache = nullptr;  // null: the process-wide one
};

// The preview the user confirms (members sorted by name), or the refusal.
core::Result<Value> prepare_and_send_file(const PreviewInput& in);

}  // namespace cloud_asr

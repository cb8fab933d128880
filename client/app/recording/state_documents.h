#pragma once
// The recording's documents that cross a boundary: the whole state the front end sees
// (`RecordingSnapshot`), the live-transcription switch, the live transcript checkpoint
// ("live-transcript.json"), and the one way the recording's state files reach the disk.
//
// Every writer serialises the record pretty (two spaces), writes it to "<stem>.<uuid>.tmp" beside
// the target, syncs it, renames it over the target and syncs the folder, so a power loss leaves the
// old or the new file, never an empty one. Permission-denied, would-block and interrupted failures
// are tried again after 10 ms and 30 ms; anything else (a full disk) answers at once. A failed
// write leaves the previous file whole and no temporary file behind.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "core/record.h"
#include "live_transcription/transcript.h"
#include "recording/preferences_record.h"
#include "recording/session_record.h"

namespace recording {

struct LiveTranscriptionControl {
  std::string session_id;
  bool enabled = false;
  std::string state;
  std::optional<double> started_at;  // seconds; null when not started
  uint64_t revision = 0;

  static const core::json::Schema<LiveTranscriptionControl>& schema();
  std::string to_json() const;
  core::json::Value to_value() const;
};

struct RecordingSnapshot {
  std::string phase = "idle";
  std::optional<Session> session;
  double seconds = 0;
  std::array<float, 2> levels{};  // a level that is not finite is written as null
  std::string error;
  RecordingPreferences preferences;
  std::vector<std::string> detected_meetings;
  std::optional<std::string> prompt;
  core::json::Value saved;  // null when nothing was saved
  std::optional<std::string> meeting_notice;
  std::optional<std::string> retry_meeting;
  std::string detection_error;
  std::string playback_output_status = "idle";
  std::optional<LiveTranscriptionControl> live_transcription_control;
  bool live_transcription_available = false;

  static const core::json::Schema<RecordingSnapshot>& schema();
  std::string to_json() const;
  core::json::Value to_value() const;
};

// "live-transcript.json": the live transcript record itself, written in its members' own order
// (segments, paragraphs and tokens included) with the null and empty optional members left out.
using LiveTranscriptCheckpoint = live_transcription::Transcript;

inline constexpr const char* kLiveTranscriptFileName = "live-transcript.json";
inline constexpr const char* kLiveTranslationFileName = "live-translation.json";

core::Status write_session_file(const std::filesystem::path& path, const Session& session);
core::Status write_recording_preferences(const std::filesystem::path& path, const RecordingPreferences& preferences);
core::Status write_live_checkpoint_file(const std::filesystem::path& path, const LiveTranscriptCheckpoint& checkpoint);

// What the live transcription runtime knows when it saves its transcript.
struct CheckpointSummary {
  uint64_t segment_count = 0;
  uint64_t processed_samples = 0;
};
// Writes the file; journals "checkpoint_persisted" (module "recording.live") when the write failed
// or the status is final.
core::Status write_transcript_checkpoint(const std::filesystem::path& path, const LiveTranscriptCheckpoint& checkpoint,
                                         const CheckpointSummary& summary);

// Tests: the clock the retry waits sleep on (the real one when null).
void set_state_file_clock_for_tests(const core::Clock* clock);

}  // namespace recording

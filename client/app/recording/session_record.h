#pragma once
// `Session`: one recording that is running or paused, as kept in `recording/active.json` (the
// crash-recovery record) and published to the front end.
//
// Reading skips unknown members and checks types only; the limits on titles, notes and highlights
// belong to the recording service. Writing always gives all 21 members in declared order.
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
#include "recording/integrity_receipt.h"

namespace recording {

inline constexpr std::string_view kActiveSessionFileName = "active.json";
// Samples per second of the recording file; `samples / kSampleRate` are seconds.
inline constexpr uint64_t kSampleRate = 48'000;

struct Session {
  std::string id;  // UUID v4 text made at the start
  std::string title;
  std::string folder_id;
  std::string started_at;  // RFC 3339
  std::string microphone;
  bool system_audio = false;
  bool microphone_muted = false;
  std::string output = "default";
  std::vector<core::json::Value> bookmarks;  // highlights, carried unchanged
  uint64_t samples = 0;
  std::string meeting;
  std::vector<Association> associated_apps;
  std::string draft_note;
  double draft_note_time = 0;
  core::json::Value cloud_audio_intent;
  std::string summary_language_preference;
  std::string transcription_language_preference;
  core::json::Value transcription_choice;
  std::string live_model;
  std::string capture_integrity;
  bool playback_change_pending = false;

  static const core::json::Schema<Session>& schema();
  static core::Result<Session> from_json(std::string_view text);
  std::string to_json() const;         // compact
  std::string to_pretty_json() const;  // the layout of active.json
  core::json::Value to_value() const;  // members in key order
};

// Replaces `path` (active.json) with the session's pretty text through a temporary file beside it;
// permission-denied, would-block and interrupted failures are retried after 10 ms and 30 ms. The
// previous file stays whole on any failure. Errors are the operating system's text, or "recursion
// limit exceeded" for a session nesting too deep to be read back (a deep highlight, say).
core::Status write_active_session(const std::filesystem::path& path, const Session& session);

// Nothing to recover when the file is missing, unreadable or not a Session. Reading first sweeps the
// stale temporary files that killed writes left beside the file (see core::fs::sweep_stale_temps;
// `clock` decides their age).
std::optional<Session> read_active_session(const std::filesystem::path& path,
                                           const core::Clock& clock = core::real_clock());

}  // namespace recording

#pragma once
// The user's recording preferences (`recording/preferences.json` in the workspace directory).
//
// Every member is optional on reading and takes its default when absent; unknown members are
// skipped; null is refused everywhere. Written with all 19 members in declared order: pretty in
// the file, compact inside the recording state sent to the front end.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/record.h"

namespace recording {

struct RecordingPreferences {
  std::string microphone = "default";
  bool system_audio = true;
  std::string output = "default";
  std::string mode = "manual";  // "ask", "automatic" or "manual"
  std::vector<std::string> meeting_apps = {"zoom"};
  std::vector<std::string> added_meeting_apps;
  // 3 or more marks preferences of a newer version, which this version does not change.
  uint32_t meeting_app_selection_version = 2;
  bool global_shortcuts = false;
  std::string flag_shortcut = "Alt+Shift+H";
  std::string screenshot_shortcut = "Alt+Shift+C";
  bool saved_notification = true;
  bool ready_notification = true;
  bool launch_at_login = false;
  bool live_transcription = false;
  bool live_translation = false;
  std::string translation_pair = "zh-en";
  bool live_transcription_set = false;        // the user changed live_transcription at least once
  bool live_transcription_defaulted = false;  // the one-time default was applied (stays true)
  bool live_transcription_eligible = false;   // live transcription was found possible (stays true)

  static RecordingPreferences defaults() { return {}; }
  static const core::json::Schema<RecordingPreferences>& schema();
  static core::Result<RecordingPreferences> from_json(std::string_view text);
  static core::Result<RecordingPreferences> from_value(const core::json::Value& value);

  std::string to_json() const;         // compact, for the recording state
  std::string to_pretty_json() const;  // the file's layout
  core::json::Value to_value() const;

  bool operator==(const RecordingPreferences&) const = default;
};

inline constexpr const char* kPreferencesFileName = "preferences.json";

// The preferences kept in `path`; a missing, unreadable or invalid file gives the defaults with
// `system_audio` set to whether this machine can capture system audio. Loading first sweeps the
// stale temporary files that killed saves left beside the file (see core::fs::sweep_stale_temps).
RecordingPreferences load_preferences_file(const std::filesystem::path& path, bool system_audio_supported,
                                           const core::Clock& clock = core::real_clock());
// Replaces the file atomically; a failed write leaves the previous file whole.
core::Status save_preferences_file(const std::filesystem::path& path, const RecordingPreferences& preferences);

// The 19 keys in declared order: the positions of the array form.
const std::vector<std::string_view>& preferences_keys();

// A JSON value the front end sent: an object by key (unknown keys skipped, every absent field
// defaulted), an array by position (at most 19 elements, the rest defaulted); any other value is
// an invalid-type error naming what was found and "struct <record name>".
core::Result<RecordingPreferences> decode_preferences(const core::json::Value& value, std::string_view record_name);
core::Result<RecordingPreferences> decode_preferences_array(const core::json::Value& elements);

// What the recording service knows when it judges a change.
struct PreferencesChangeContext {
  bool recording_active = false;
  bool service_live_eligible = false;  // the service's own live-transcription eligibility flag
};

// A change request from the front end merged into the stored record, with the service's rules
// (newer-version lock, active recording, flag stickiness, accepted values). The stored record is
// not changed; the caller stores and writes the result.
core::Result<RecordingPreferences> merge_preferences_change(const RecordingPreferences& stored,
                                                            const core::json::Value& request,
                                                            const PreferencesChangeContext& context);

// The one-time default for live transcription: the changed record, or nothing when the action
// changes nothing (already applied, or not eligible).
core::Result<std::optional<RecordingPreferences>> apply_live_transcription_default(
    const RecordingPreferences& stored, bool service_live_eligible);

}  // namespace recording

#pragma once
// The recorder's "preferences" and "permission" commands. Validation runs on the recorder worker;
// the slow part (shortcuts on the UI thread, the login item, "preferences.json", a permission
// prompt) runs on a "vesperlyn-recording-settings" thread that posts one result, which the worker
// collects and installs with install_preferences_result. At most one settings job runs at a time.
// On every failure the worker keeps its old preferences; a failed apply puts the old shortcuts and
// login item back.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "core/json.h"
#include "core/oneshot.h"
#include "recording/preferences_record.h"
#include "recording/session_record.h"

namespace recording {

using core::json::Value;

inline constexpr const char* kUpdateRequired = "Update Vesperlyn to change these recording settings.";

// New preferences of a change that succeeded, or the finished answer of a permission request.
using SettingsOutcome = std::variant<RecordingPreferences, Value>;
using SettingsReceiver = core::OneShot<SettingsOutcome>;

// The system-facing services of a settings change.
struct SettingsPlatform {
  // recording::register_shortcuts, run on the UI thread by the caller's implementation.
  std::function<core::Status(const RecordingPreferences&)> register_shortcuts;
  // The application's login item.
  std::function<core::Status(bool enabled)> set_login_item;
  // Runs a task on the UI thread; false when it cannot be posted.
  std::function<bool(std::function<void()>)> post_ui;
  // translation::start_translation_warmup.
  std::function<void()> start_translation_warmup;
  // recording::request_audio_permission.
  std::function<core::Result<Value>(std::string_view kind, bool open_settings)> request_permission;
  std::chrono::milliseconds ui_wait{1000};
  const core::Clock* clock = &core::real_clock();
};

// The members of the recorder worker's state the commands read.
struct SettingsContext {
  const RecordingPreferences& preferences;
  bool session_running = false;
  std::string_view phase = "idle";
  std::filesystem::path state_folder;
  bool live_transcription_eligible = false;
};

// An error text at once, or the channel its thread will answer on.
core::Result<SettingsReceiver> handle_settings_command(const SettingsContext& context, std::string_view name,
                                                       const Value& payload, const SettingsPlatform& platform);

// The thread's work for a preferences change: shortcuts, login item, file, rolled back on failure.
core::Result<RecordingPreferences> apply_preferences(const SettingsPlatform& platform,
                                                     const std::filesystem::path& target,
                                                     const RecordingPreferences& old_preferences,
                                                     const RecordingPreferences& new_preferences);

// The permission request with its "onboarding" journal records.
core::Result<Value> request_permission_logged(std::string_view kind, bool open_settings,
                                              const SettingsPlatform& platform);

// New preferences replace `installed` (the caller clears its cached offers and window flag) and
// answer their value form; a finished answer passes unchanged.
Value install_preferences_result(RecordingPreferences& installed, SettingsOutcome outcome);

// kUpdateRequired for selection versions of 3 and above.
std::optional<std::string> preferences_update_required(uint32_t meeting_app_selection_version);

}  // namespace recording

#pragma once
// Small services of the recording module that the recorder worker, the session logic and other
// subsystems lean on: capture-failure reason codes, the coalesced UI-thread refresh, the result cell
// of a command and the audio path.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "recording/preferences_record.h"
#include "recording/session_record.h"

namespace recording {

// "capture_backlog", "limit_reached", "write_failed" or "capture_failed".
std::string classify_capture_failure(std::string_view message);

// Whether meeting detection counts the recorder as busy: a session is present or the phase is one
// of "paused", "saving", "starting", "recording", "save_failed".
bool meeting_busy(bool has_session, std::string_view phase);

// Queues a task on the UI thread; a task the loop drops unrun (it has ended) is destroyed unrun.
using PostMain = std::function<void(std::function<void()> task)>;

// Posts `callback` to the UI thread unless a post through the same flag is still queued. The flag
// is cleared on the UI thread before the callback runs, so a change made during the callback
// queues exactly one more run.
void run_on_main_once(const PostMain& post_main, std::atomic<bool>& pending, std::function<void()> callback);

// Shared between the sender of a command and the recorder worker: the session id the command saw,
// set at most once.
class ResultCell {
 public:
  // Stores `text` (or its absence) unless a value was stored before.
  void fill(std::optional<std::string> text);
  bool filled() const;
  std::optional<std::string> value() const;

 private:
  mutable std::mutex mu_;
  bool filled_ = false;                // guarded by mu_
  std::optional<std::string> value_;  // guarded by mu_
};
void fill_result_cell(ResultCell& cell, std::optional<std::string> text);

// <workspace>/uploads/<memo id>/recording.wav
std::filesystem::path recording_audio_path(const std::filesystem::path& workspace_dir, std::string_view memo_id);

// "microphone", "microphone_system", "system" or "none".
std::string source_kind(const Session& session);

// "zoom", "teams", "webex", "slack" or "discord": the meeting applications a recording is
// associated with.
bool is_associable_meeting_key(std::string_view key);
// An observed meeting application a recording may be associated with: an associable key that the
// preferences' `meeting_apps` list.
bool is_associable_meeting_app(const std::vector<std::string>& meeting_apps, std::string_view key);

// Appends each pair not yet present (byte-for-byte on both members), in order.
void merge_associated_apps(std::vector<Association>& apps, const std::vector<Association>& added);

// The string member "pair" of a command payload.
std::optional<std::string> payload_pair(const core::json::Value& payload);

}  // namespace recording

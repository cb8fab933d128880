/*
 * Maps recorder state and failure texts to short fixed strings, compared exactly and
 * case-sensitively, and carries small results between threads. Two pieces are built for concurrent
 * use: run_on_main_once coalesces refreshes through an atomic flag the caller owns, and ResultCell
 * keeps the first value stored under its mutex. The other functions take no locks and work only on
 * their arguments.
 */
#include "recording/recording_helpers.h"

#include <algorithm>
#include <memory>

namespace recording {

namespace cj = core::json;

// The code is chosen from the message text, so rewording a failure where it is raised changes the
// result to "capture_failed". The backlog sentence must match in full, the others only at their
// start: "Could not save audio: disk full" gives "write_failed".
std::string classify_capture_failure(std::string_view message) {
  if (message == "Audio capture fell behind. The recording was saved; start a new session.") return "capture_backlog";
  if (message.starts_with("The 12-hour recording limit")) return "limit_reached";
  for (std::string_view prefix : {"Could not save audio", "Recording session is missing", "Recording file is unavailable"}) {
    if (message.starts_with(prefix)) return "write_failed";
  }
  return "capture_failed";
}

namespace {

// Clears the flag when the posted task is dropped unrun (the event loop has ended), so that a
// later call can post again.
struct DroppedPost {
  explicit DroppedPost(std::atomic<bool>& p) : pending(p) {}
  DroppedPost(const DroppedPost&) = delete;
  DroppedPost& operator=(const DroppedPost&) = delete;
  ~DroppedPost() {
    // Once the task has run, the flag may already stand for a newer post; clearing it again here
    // would let a duplicate into the queue.
    if (!ran.load(std::memory_order_acquire)) pending.store(false, std::memory_order_release);
  }
  // Held by reference, so the flag must outlive the queued task.
  std::atomic<bool>& pending;
  std::atomic<bool> ran{false};
};

}  // namespace

bool meeting_busy(bool has_session, std::string_view phase) {
  if (has_session) return true;
  for (std::string_view p : {"paused", "saving", "starting", "recording", "save_failed"})
    if (phase == p) return true;
  return false;
}

void run_on_main_once(const PostMain& post_main, std::atomic<bool>& pending, std::function<void()> callback) {
  // Test and set are one atomic step, so of two threads calling together only one posts. The
  // other's callback is discarded, so callbacks sharing a flag must be interchangeable.
  if (pending.exchange(true, std::memory_order_acq_rel)) return;
  // std::function needs a copyable callable and DroppedPost is not copyable; sharing it also
  // delays its destructor until the last copy of the task is gone.
  auto dropped = std::make_shared<DroppedPost>(pending);
  post_main([dropped, callback = std::move(callback)] {
    dropped->ran.store(true, std::memory_order_release);
    dropped->pending.store(false, std::memory_order_release);
    callback();
  });
}

void ResultCell::fill(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  // A stored absence counts as filled: after fill(nullopt), fill("a") changes nothing. Callers
  // need filled() to tell that from a cell still waiting.
  if (filled_) return;
  filled_ = true;
  value_ = std::move(text);
}
bool ResultCell::filled() const {
  std::lock_guard lock(mu_);
  return filled_;
}
std::optional<std::string> ResultCell::value() const {
  std::lock_guard lock(mu_);
  return value_;
}
void fill_result_cell(ResultCell& cell, std::optional<std::string> text) { cell.fill(std::move(text)); }

std::filesystem::path recording_audio_path(const std::filesystem::path& workspace_dir, std::string_view memo_id) {
  return workspace_dir / "uploads" / std::string(memo_id) / "recording.wav";
}

std::string source_kind(const Session& session) {
  // A muted microphone counts as off: muted with system audio on gives "system", muted without it
  // gives "none".
  if (session.microphone == "off" || session.microphone_muted) return session.system_audio ? "system" : "none";
  return session.system_audio ? "microphone_system" : "microphone";
}

bool is_associable_meeting_key(std::string_view key) {
  for (std::string_view k : {"zoom", "teams", "webex", "slack", "discord"})
    if (key == k) return true;
  return false;
}

bool is_associable_meeting_app(const std::vector<std::string>& meeting_apps, std::string_view key) {
  return is_associable_meeting_key(key) && std::find(meeting_apps.begin(), meeting_apps.end(), key) != meeting_apps.end();
}

void merge_associated_apps(std::vector<Association>& apps, const std::vector<Association>& added) {
  // The search covers pairs appended by this same loop, so repeats inside `added` are dropped too:
  // {A} merged with {B, B, A} becomes {A, B}.
  for (const auto& pair : added)
    if (std::find(apps.begin(), apps.end(), pair) == apps.end()) apps.push_back(pair);
}

std::optional<std::string> payload_pair(const cj::Value& payload) {
  if (auto pair = cj::as_string(cj::member(payload, "pair"))) return std::string(*pair);
  return std::nullopt;
}

}  // namespace recording

#include "recording/recording_helpers.h"

#include <memory>

#include "core/digest.h"

namespace recording {

namespace cj = core::json;

std::string classify_capture_failure(std::string_view message) {
  if (message == "Audio capture fell behind. The recording was saved; start a new session.") return "capture_backlog";
  if (message.starts_with("The 12-hour recording limit")) return "limit_reached";
  for (std::string_view prefix : {"Could not save audio", "Recording session is missing", "Recording file is unavailable"}) {
    if (message.starts_with(prefix)) return "write_failed";
  }
  return "capture_failed";
}

std::string sha256_hex(std::string_view bytes) { return core::sha256_hex(bytes); }

namespace {

// Clears the flag when the posted task is dropped unrun (the event loop has ended), so that a
// later call can post again.
struct DroppedPost {
  explicit DroppedPost(std::atomic<bool>& p) : pending(p) {}
  DroppedPost(const DroppedPost&) = delete;
  DroppedPost& operator=(const DroppedPost&) = delete;
  ~DroppedPost() {
    if (!ran.load(std::memory_order_acquire)) pending.store(false, std::memory_order_release);
  }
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
  if (pending.exchange(true, std::memory_order_acq_rel)) return;
  auto dropped = std::make_shared<DroppedPost>(pending);
  post_main([dropped, callback = std::move(callback)] {
    dropped->ran.store(true, std::memory_order_release);
    dropped->pending.store(false, std::memory_order_release);
    callback();
  });
}

void ResultCell::fill(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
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
  if (session.microphone == "off" || session.microphone_muted) return session.system_audio ? "system" : "none";
  return session.system_audio ? "microphone_system" : "microphone";
}

namespace {

cj::Value first_id(const cj::Value& list, const std::function<bool(const cj::Value&)>& match) {
  if (!list.is_array()) return nullptr;
  for (const auto& item : list) {
    if (item.is_object() && match(item)) return cj::member(item, "id");
  }
  return nullptr;
}

}  // namespace

std::string effective_device_pair(const Session* session, const RecordingPreferences& preferences,
                                  const std::optional<cj::Value>& devices) {
  const std::string& microphone = session ? session->microphone : preferences.microphone;
  const std::string& output = session ? session->output : preferences.output;
  const bool system_audio = session ? session->system_audio : preferences.system_audio;
  const cj::Value snapshot = devices && devices->is_object() ? *devices : cj::Value::object();

  cj::Value mic = nullptr;
  if (!(session && session->microphone_muted) && microphone != "off") {
    const auto& list = cj::member(snapshot, "microphones");
    if (microphone == "default") {
      mic = first_id(list, [](const cj::Value& m) { return cj::member(m, "is_default") == true; });
    } else {
      mic = first_id(list, [&](const cj::Value& m) { return cj::member(m, "id") == microphone; });
    }
  }
  cj::Value out = nullptr;
  if (system_audio) {
    if (output == "default") {
      out = cj::member(snapshot, "output_id");
    } else {
      out = first_id(cj::member(snapshot, "outputs"), [&](const cj::Value& o) { return cj::member(o, "id") == output; });
    }
  }
  return cj::write_compact(cj::Value::array({mic, out}));
}

std::optional<std::string> payload_pair(const cj::Value& payload) {
  if (auto pair = cj::as_string(cj::member(payload, "pair"))) return std::string(*pair);
  return std::nullopt;
}

std::tuple<std::string, uint64_t, uint64_t> redaction_candidate_sort_key(const cj::Value& candidate) {
  auto text = cj::as_string(cj::member(candidate, "surface"));
  auto number = [&](std::string_view key) -> uint64_t {
    const auto& v = cj::member(candidate, key);
    if (!v.is_number_integer()) return 0;
    return cj::as_unsigned(v).value_or(0);
  };
  return {text ? std::string(*text) : std::string(), number("start"), number("end")};
}

namespace {

cj::Value selection_element(std::string_view selection, size_t index) {
  auto parsed = cj::parse(selection);
  if (!parsed || !parsed->is_array() || parsed->size() <= index) return nullptr;
  return (*parsed)[index];
}

void mark(DeviceReconnect& record, bool changed, bool forced) {
  if (!changed && !forced) return;
  if (!record.pending) {
    record = DeviceReconnect{.pending = true, .due = std::nullopt, .attempted = false, .attempts = 0};
  } else if (changed) {
    record.due.reset();
  }
}

}  // namespace

void mark_device_reconnects(std::string_view recorded_selection, std::string_view current_selection,
                            DeviceReconnect& microphone, DeviceReconnect& system, bool force, int slot) {
  const bool mic_changed = !cj::strict_equal(selection_element(recorded_selection, 0), selection_element(current_selection, 0));
  mark(microphone, mic_changed, force && slot == 0);
  const bool out_changed = !cj::strict_equal(selection_element(recorded_selection, 1), selection_element(current_selection, 1));
  mark(system, out_changed, force && slot == 1);
}

void merge_associated_apps(std::vector<Association>& apps, const std::vector<Association>& added) {
  for (const auto& pair : added) {
    bool present = false;
    for (const auto& have : apps) present = present || have == pair;
    if (!present) apps.push_back(pair);
  }
}

}  // namespace recording

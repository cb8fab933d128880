// Device snapshot, permission requests, the default-output switch and the power activity.
//
// The sound system of this platform has no privacy database: a reachable server means both
// microphone and system audio may be recorded, an unreachable one that neither is available.
#include <chrono>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend.h"
#include "operations.h"

namespace capture {

namespace {

using nlohmann::json;

constexpr const char* kSystemAudioBackend = "pulse_monitor";

std::string permission_word(const DeviceLists& lists) { return lists.reachable ? "granted" : "unavailable"; }

json snapshot_json(AudioBackend& backend) {
  const DeviceLists lists = backend.devices();
  json mics = json::array();
  for (const auto& d : lists.inputs)
    mics.push_back({{"id", d.id}, {"name", d.name}, {"native", d.native}, {"is_default", d.is_default}});
  json outs = json::array();
  for (const auto& d : lists.outputs) outs.push_back({{"id", d.id}, {"name", d.name}, {"is_default", d.is_default}});
  const bool mic_ok = lists.reachable && backend.microphone_authorised();
  return json{
      {"microphones", std::move(mics)},
      {"outputs", std::move(outs)},
      {"output_selection_supported", lists.reachable},
      {"output_selection_scope", "capture"},
      {"playback_output_selection_supported", lists.reachable && backend.output_settable()},
      {"output_id", lists.default_output},
      {"microphone_permission", mic_ok ? "granted" : (lists.reachable ? "denied" : "not_requested")},
      {"system_audio_supported", lists.reachable},
      {"system_audio_permission", permission_word(lists)},
      {"system_audio_backend", kSystemAudioBackend},
      {"meeting_detection_supported", true},
  };
}

std::string dump_or_empty(const json& j) {
  try {
    return j.dump();
  } catch (...) {
    return "{}";
  }
}

bool has_output(const DeviceLists& lists, const std::string& id) {
  for (const auto& d : lists.outputs)
    if (d.id == id) return true;
  return false;
}

std::mutex g_power_lock;
bool g_power_held = false;  // guarded by g_power_lock

}  // namespace

char* system_audio_permission() noexcept {
  try {
    return dup_text(permission_word(audio_backend().devices()));
  } catch (...) {
    return dup_text("unavailable");
  }
}

char* devices() noexcept {
  try {
    return dup_text(dump_or_empty(snapshot_json(audio_backend())));
  } catch (...) {
    return dup_text("{}");
  }
}

char* request_audio_permission(const char* kind_text, bool open_settings) noexcept {
  try {
    const std::string kind = read_text(kind_text).value_or("");
    if (kind != "microphone" && kind != "system_audio") return dup_text(R"({"permission_result":"unsupported"})");
    AudioBackend& backend = audio_backend();
    std::string word;
    if (open_settings) {
      // No privacy pane to open here.
      word = "unavailable";
    } else if (kind == "microphone") {
      word = backend.devices().reachable && backend.microphone_authorised() ? "granted" : "denied";
    } else if (const std::string asked = permission_word(backend.devices()); asked == "granted" || asked == "denied") {
      word = asked;
    } else {
      // Probe: starting a capture of the output is what would need the permission.
      SourceCallbacks ignore{[](const float*, int32_t, double) {}, [](const std::string&, int32_t) {}};
      auto probe = backend.start_system_audio("default", std::move(ignore));
      if (probe) {
        (*probe)->stop();
        word = "granted";
      } else {
        word = probe.error().kind == CaptureFailure::Kind::permission ? "denied" : "unavailable";
      }
    }
    json snap = snapshot_json(backend);
    snap["permission_result"] = word;
    if (kind == "system_audio" && (word == "granted" || word == "denied")) snap["system_audio_permission"] = word;
    return dup_text(dump_or_empty(snap));
  } catch (...) {
    return dup_text("{}");
  }
}

char* set_playback_output(const char* output_id, const void* ctx, ql_keep_going_callback keep_going) noexcept {
  try {
    auto going = [&] { return keep_going == nullptr || keep_going(ctx); };
    if (!going()) return dup_text("rejected");
    AudioBackend& backend = audio_backend();
    const auto read_id = read_text(output_id);
    if (!read_id) return dup_text("rejected");
    const std::string& id = *read_id;
    const DeviceLists lists = backend.devices();
    if (!has_output(lists, id)) return dup_text("rejected");
    if (!going() || id.empty()) return dup_text("rejected");
    if (!backend.output_settable()) return dup_text("rejected");
    if (backend.default_output() == id) return dup_text("unchanged");
    if (!going()) return dup_text("rejected");
    if (backend.set_default_output(id) != OutputSwitch::applied) return dup_text("unconfirmed");
    if (!going()) return dup_text("unconfirmed");
    for (;;) {
      if (backend.default_output() == id) return dup_text("confirmed");
      // Bounded by the caller's keep_going, which carries its own clock.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!going()) return dup_text("unconfirmed");
    }
  } catch (...) {
    return dup_text("rejected");
  }
}

bool power_activity(bool active) noexcept {
  try {
    std::lock_guard lock(g_power_lock);
    if (active) {
      if (g_power_held) return true;
      g_power_held = audio_backend().begin_power_activity();
      return g_power_held;
    }
    if (g_power_held) audio_backend().end_power_activity();
    g_power_held = false;
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace capture

/*
 * Takes audio and failures from the capture library's callbacks to the registered source, switches
 * the playback output, and counts the holders of the shared power hold. A source callback carries
 * just a handle, and a report whose handle is not found is dropped. The output switch and the
 * power hold go through the bound library table and answer with a refusal when it lacks the
 * function.
 */
#include "capture_callbacks/capture_callbacks.h"

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "core/unicode.h"
#include "recording/capture/capture_control.h"

namespace recording::capture {

void on_source_audio(uint64_t handle, const float* samples, int32_t count, double sample_rate) noexcept {
  // A NaN rate passes this test and is handed on; the session decides about such a block.
  if (samples == nullptr || count < 1 || sample_rate <= 0) return;
  auto entry = find_source(handle);
  if (!entry) return;
  // Copies the samples, so the library's buffer need not outlive the callback.
  deliver_source_audio(*entry, std::vector<float>(samples, samples + count), sample_rate);
}

void on_source_failure(uint64_t handle, const char* message, int32_t code) noexcept {
  if (message == nullptr) return;
  auto entry = find_source(handle);
  if (!entry) return;
  record_source_failure(*entry, core::unicode::sanitize_utf8(message), code == 1 ? "device_changed" : "unknown_kind");
}

}  // namespace recording::capture

namespace recording {

bool playback_output_keep_going(void* context) noexcept {
  const auto* wait = static_cast<const PlaybackWait*>(context);
  if (wait->cancel && wait->cancel->load(std::memory_order_acquire)) return false;
  const auto elapsed = wait->clock->mono_now() - wait->start;
  // The cast drops fractions: 4.9 s still goes on, 5.0 s stops.
  return std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() < 5;
}

std::string set_playback_output(std::string_view device_id, const std::atomic<bool>& cancel,
                                core::Clock::MonoTime start, const core::Clock& clock) {
  // c_str() would end at an embedded NUL and name a different device.
  if (device_id.find('\0') != std::string_view::npos) return "rejected";
  const auto* lib = capture_library();
  // Without the library no output can be switched: the request is refused.
  if (lib == nullptr || lib->set_playback_output == nullptr) return "rejected";
  const std::string id(device_id);
  // The time runs from the caller's start, so any wait for the library to bind counts towards the
  // 5 seconds.
  PlaybackWait wait{&cancel, start, &clock};
  const std::string answer = take_capture_string(lib->set_playback_output(id.c_str(), &wait, &playback_output_keep_going));
  if (answer == "confirmed" || answer == "unchanged" || answer == "rejected") return answer;
  // Any other answer lands here, including the empty text of a NULL return.
  return "unconfirmed";
}

namespace {
std::mutex g_power_mu;
uint32_t g_power_holders = 0;  // guarded by g_power_mu
}  // namespace

bool shared_power_activity(bool active) {
  // Held across the library call as well, so taking and giving back cannot overtake each other.
  std::lock_guard lock(g_power_mu);
  const auto* lib = capture_library();
  if (active) {
    // A failed take leaves the count at 0, so the next caller asks the library again.
    if (g_power_holders == 0 && (lib == nullptr || lib->power_activity == nullptr || !lib->power_activity(true)))
      return false;
    ++g_power_holders;
    return true;
  }
  // A surplus release is harmless to the count, which would otherwise wrap below 0.
  if (g_power_holders == 0) return true;
  // The count has dropped even if the library then refuses the release; only the return value
  // tells.
  if (--g_power_holders > 0) return true;
  return lib != nullptr && lib->power_activity != nullptr && lib->power_activity(false);
}

}  // namespace recording

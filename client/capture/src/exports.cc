// The C entry points. Each forwards its arguments unchanged to one operation, which catches
// everything; nothing here converts or fails.
#include <cstdlib>

#include "bluetooth.h"
#include "operations.h"
#include "vesperlyn_capture.h"

using namespace capture;

extern "C" {

char* ql_recording_source_start(const char* device_id, int32_t kind, uint64_t handle, ql_audio_callback on_audio,
                                ql_failure_callback on_failure) {
  return start_source(device_id, kind, handle, on_audio, on_failure);
}
void ql_recording_source_stop(uint64_t handle) { stop_source(handle); }
bool ql_recording_source_restart(uint64_t handle) { return restart_source(handle); }
char* ql_recording_start(const char* microphone_id, bool system_audio, ql_legacy_audio_callback on_audio) {
  return start_capture(microphone_id, system_audio, on_audio);
}
void ql_recording_stop(void) { stop_capture(); }
char* ql_recording_error(void) { return capture_error(); }
void ql_recording_free(char* text) { std::free(text); }

char* ql_recording_system_audio_permission(void) { return system_audio_permission(); }
char* ql_recording_devices(void) { return devices(); }
char* ql_recording_permission(const char* kind, bool open_settings) {
  return request_audio_permission(kind, open_settings);
}
char* ql_recording_set_playback_output(const char* output_id, const void* ctx, ql_keep_going_callback keep_going) {
  return set_playback_output(output_id, ctx, keep_going);
}
bool ql_recording_power_activity(bool active) { return power_activity(active); }
void ql_set_system_dialog_language(const char* language) { set_system_dialog_language(language); }

int32_t ql_recorder_bluetooth_authorization_undetermined(void) { return bluetooth::authorization_undetermined(); }
void ql_recorder_bluetooth_create(uint64_t handle, ql_recorder_bluetooth_callback callback) {
  bluetooth::create(handle, callback);
}
void ql_recorder_bluetooth_request(uint64_t handle, uint64_t request_id, const uint8_t* json, intptr_t len) {
  bluetooth::request(handle, request_id, json, len);
}
void ql_recorder_bluetooth_cancel(uint64_t handle, uint64_t request_id) { bluetooth::cancel(handle, request_id); }
void ql_recorder_bluetooth_destroy(uint64_t handle) { bluetooth::destroy(handle); }

}  // extern "C"

// The C entry points. Each forwards its arguments unchanged to one operation, which catches
// everything; nothing here converts or fails. Every export, here and in the files that define
// the others, first calls first_use().
#include <cstdlib>

#include "bluetooth.h"
#include "operations.h"
#include "vesperlyn_capture.h"

using namespace capture;

extern "C" {

// Gives C callers unmangled functions for capture, devices, permissions, dialog language and
// Bluetooth. Control passes through first_use(), whose once flag makes later calls cheap, then
// into one operation in capture or capture::bluetooth, and any result goes back as it came. No
// state is kept here: handles and request numbers come from the caller and are only passed
// through.
char* ql_recording_source_start(const char* device_id, int32_t kind, uint64_t handle, ql_audio_callback on_audio,
                                ql_failure_callback on_failure) {
  capture::first_use();
  return start_source(device_id, kind, handle, on_audio, on_failure);
}
void ql_recording_source_stop(uint64_t handle) { capture::first_use(); stop_source(handle); }
bool ql_recording_source_restart(uint64_t handle) { capture::first_use(); return restart_source(handle); }
char* ql_recording_start(const char* microphone_id, bool system_audio, ql_legacy_audio_callback on_audio) {
  capture::first_use();
  return start_capture(microphone_id, system_audio, on_audio);
}
void ql_recording_stop(void) { capture::first_use(); stop_capture(); }
char* ql_recording_error(void) { capture::first_use(); return capture_error(); }
// The text must come from malloc or one of its relatives, because std::free takes it back; memory
// from new or a literal would not do. Null is accepted and does nothing.
void ql_recording_free(char* text) { capture::first_use(); std::free(text); }

char* ql_recording_system_audio_permission(void) { capture::first_use(); return system_audio_permission(); }
char* ql_recording_devices(void) { capture::first_use(); return devices(); }
char* ql_recording_permission(const char* kind, bool open_settings) {
  capture::first_use();
  return request_audio_permission(kind, open_settings);
}
char* ql_recording_set_playback_output(const char* output_id, const void* ctx, ql_keep_going_callback keep_going) {
  capture::first_use();
  return set_playback_output(output_id, ctx, keep_going);
}
bool ql_recording_power_activity(bool active) { capture::first_use(); return power_activity(active); }
// The order matters here. If the new language were set first, first_use() would find LANGUAGE
// filled in by the program, take it for the user's own choice, and later changes would no longer
// reach the environment.
void ql_set_system_dialog_language(const char* language) {
  capture::first_use();
  set_system_dialog_language(language);
}

int32_t ql_recorder_bluetooth_authorization_undetermined(void) {
  capture::first_use();
  return bluetooth::authorization_undetermined();
}
void ql_recorder_bluetooth_create(uint64_t handle, ql_recorder_bluetooth_callback callback) {
  capture::first_use();
  bluetooth::create(handle, callback);
}
void ql_recorder_bluetooth_request(uint64_t handle, uint64_t request_id, const uint8_t* json, intptr_t len) {
  capture::first_use();
  bluetooth::request(handle, request_id, json, len);
}
void ql_recorder_bluetooth_cancel(uint64_t handle, uint64_t request_id) {
  capture::first_use();
  bluetooth::cancel(handle, request_id);
}
void ql_recorder_bluetooth_destroy(uint64_t handle) { capture::first_use(); bluetooth::destroy(handle); }

}  // extern "C"

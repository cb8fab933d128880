#ifndef VESPERLYN_CAPTURE_H
#define VESPERLYN_CAPTURE_H
/* The capture library's whole interface: audio sources, devices, permissions, playback output,
 * power activity, meeting queries, notice windows, quit deferral and the recorder's Bluetooth bridge.
 *
 * Ownership: every `char*` result is a new NUL-terminated UTF-8 text from the C allocator; the
 * caller releases it with ql_recording_free (which accepts NULL). Every `const char*` argument is
 * read during the call only. Texts, samples and bytes handed to a callback are lent until the
 * callback returns. No call is needed before the first export: tables are created on first use.
 * No export lets an error or exception escape; starters answer NULL or a text, queries JSON.
 * Source callbacks run on the sound system's own thread while it holds its lock: they must only
 * copy or hand over what they receive, and never wait for a thread that is inside this library. */
#include <stdbool.h>
#include <stdint.h>

#define QL_CAPTURE_VERSION_MAJOR 1
#define QL_CAPTURE_VERSION_MINOR 0

#if defined(__GNUC__)
#define QL_EXPORT __attribute__((visibility("default")))
#else
#define QL_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Mono 32-bit float samples of one source, named by the caller's handle. */
typedef void (*ql_audio_callback)(uint64_t handle, const float* samples, int32_t count, double sample_rate);
/* Asynchronous trouble of a running source: code 1 "audio-device-changed" (microphone), code 0 a
 * system-audio stream that stopped with an error. */
typedef void (*ql_failure_callback)(uint64_t handle, const char* message, int32_t code);
/* Older capture API: source 0 microphone, 1 system audio. */
typedef void (*ql_legacy_audio_callback)(int32_t source, const float* samples, int32_t count, double sample_rate);
typedef bool (*ql_keep_going_callback)(const void* ctx);
typedef void (*ql_input_activity_callback)(const char* snapshot_json);
typedef uint64_t (*ql_request_quit_callback)(void);
/* Kinds: 1 reply, 2 error reply, 3 command notification, 4 audio notification, 5 session failure,
 * 6 OTA notification, 7 disconnected. For kinds 3, 4 and 6 a zero result ends the session. */
typedef int32_t (*ql_recorder_bluetooth_callback)(uint64_t handle, uint64_t request_id, uint64_t session,
                                                  int32_t kind, const uint8_t* data, intptr_t len);

/* Sources. kind 0 microphone, 1 system audio; device_id "default" or a device id of
 * ql_recording_devices. NULL on success, else a sentence, or for a missing permission the JSON
 * object {"audio_control_error":"permission","message":...}. */
QL_EXPORT char* ql_recording_source_start(const char* device_id, int32_t kind, uint64_t handle,
                                          ql_audio_callback on_audio, ql_failure_callback on_failure);
/* Returns once the source has stopped; no callback of it runs after that. Unknown handles are ignored. */
QL_EXPORT void ql_recording_source_stop(uint64_t handle);
QL_EXPORT bool ql_recording_source_restart(uint64_t handle);
QL_EXPORT char* ql_recording_start(const char* microphone_id, bool system_audio, ql_legacy_audio_callback on_audio);
QL_EXPORT void ql_recording_stop(void);
QL_EXPORT char* ql_recording_error(void);
QL_EXPORT void ql_recording_free(char* text);

/* Devices, permissions, output, power. */
QL_EXPORT char* ql_recording_system_audio_permission(void);
QL_EXPORT char* ql_recording_devices(void);
QL_EXPORT char* ql_recording_permission(const char* kind, bool open_settings);
QL_EXPORT char* ql_recording_set_playback_output(const char* output_id, const void* ctx, ql_keep_going_callback keep_going);
QL_EXPORT bool ql_recording_power_activity(bool active);
QL_EXPORT void ql_set_system_dialog_language(const char* language);
QL_EXPORT char* ql_recording_screenshot(const char* png_path);

/* Main-thread queries (each waits at most 500 ms for the main loop). */
QL_EXPORT char* ql_recording_meetings(void);
QL_EXPORT char* ql_input_activity_watch(bool enable, ql_input_activity_callback on_change);
QL_EXPORT void ql_input_activity_nudge(void);
QL_EXPORT char* ql_recording_available_meeting_apps(void);
QL_EXPORT char* ql_recording_meeting_diagnostics(void);

/* Windows (main thread only). */
QL_EXPORT void ql_recording_popover_style(void* window);
QL_EXPORT void ql_meeting_notice_style(void* window);
QL_EXPORT int32_t ql_meeting_notice_position_and_show(void* window, const char* app_key, double width, double height);
QL_EXPORT void ql_meeting_notice_resize(void* window, double width, double height);
QL_EXPORT void ql_app_activate(void);

/* Quit deferral. */
QL_EXPORT int32_t ql_recorder_lifecycle_install(ql_request_quit_callback request_quit);
QL_EXPORT void ql_recorder_lifecycle_complete(uint64_t generation, int32_t allow);

/* Recorder Bluetooth bridge. */
QL_EXPORT int32_t ql_recorder_bluetooth_authorization_undetermined(void);
QL_EXPORT void ql_recorder_bluetooth_create(uint64_t handle, ql_recorder_bluetooth_callback callback);
QL_EXPORT void ql_recorder_bluetooth_request(uint64_t handle, uint64_t request_id, const uint8_t* json, intptr_t len);
QL_EXPORT void ql_recorder_bluetooth_cancel(uint64_t handle, uint64_t request_id);
QL_EXPORT void ql_recorder_bluetooth_destroy(uint64_t handle);

#ifdef __cplusplus
}
#endif

#endif /* VESPERLYN_CAPTURE_H */

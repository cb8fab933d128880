#pragma once
// Our side of the C boundary with the capture library: the two callbacks every running capture
// source reports through (audio, failure), the keep-going callback of the playback-output switch,
// and the hand-over of strings the library returns.
//
// The source callbacks run on the library's own (real-time) threads. They never block: the lookup
// in the source registry (recording/capture/capture_control.h) holds its lock briefly, the audio
// hand-off is a non-blocking push. They are noexcept, so an internal fault ends the program
// instead of unwinding into library code.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"

namespace recording::capture {

// Registered with ql_recording_source_start.
void on_source_audio(uint64_t handle, const float* samples, int32_t count, double sample_rate) noexcept;
void on_source_failure(uint64_t handle, const char* message, int32_t code) noexcept;

}  // namespace recording::capture

namespace recording {

// The capture library's functions this side calls, bound at start by bind_capture_library (or set
// by a test). A member left empty answers as the library would refuse.
struct CaptureLibrary {
  char* (*set_playback_output)(const char* device_id, void* context, bool (*keep_going)(void*)) = nullptr;
  char* (*system_audio_permission)() = nullptr;
  void (*free_string)(char*) = nullptr;  // ql_recording_free
  char* (*source_start)(const char* device_id, int32_t kind, uint64_t handle,
                        void (*on_audio)(uint64_t, const float*, int32_t, double),
                        void (*on_failure)(uint64_t, const char*, int32_t)) = nullptr;
  void (*source_stop)(uint64_t handle) = nullptr;
  bool (*source_restart)(uint64_t handle) = nullptr;
  char* (*devices)() = nullptr;
  char* (*permission)(const char* kind, bool open_settings) = nullptr;
  bool (*power_activity)(bool active) = nullptr;
  void (*bluetooth_create)(uint64_t handle, int32_t (*on_event)(uint64_t, uint64_t, uint64_t, int32_t,
                                                                 const uint8_t*, intptr_t)) = nullptr;
  void (*bluetooth_request)(uint64_t handle, uint64_t request_id, const uint8_t* json, intptr_t len) = nullptr;
  void (*bluetooth_cancel)(uint64_t handle, uint64_t request_id) = nullptr;
  void (*bluetooth_destroy)(uint64_t handle) = nullptr;
  void (*set_system_dialog_language)(const char* language) = nullptr;
  void (*recorder_lifecycle_complete)(uint64_t generation, int32_t allow) = nullptr;
  int32_t (*recorder_lifecycle_install)(uint64_t (*request_quit)()) = nullptr;
  char* (*input_activity_watch)(bool enable, void (*on_change)(const char*)) = nullptr;
  void (*input_activity_nudge)() = nullptr;
  char* (*screenshot)(const char* png_path) = nullptr;
  char* (*meeting_diagnostics)() = nullptr;
  char* (*available_meeting_apps)() = nullptr;
  void (*app_activate)() = nullptr;
  void (*popover_style)(void* window) = nullptr;
  void (*notice_style)(void* window) = nullptr;
  int32_t (*notice_position_and_show)(void* window, const char* app_key, double width, double height) = nullptr;
  void (*notice_resize)(void* window, double width, double height) = nullptr;
};
void set_capture_library(const CaptureLibrary* library);
const CaptureLibrary* capture_library();

// NULL gives ""; otherwise the text (invalid UTF-8 replaced by U+FFFD), and the library's string is
// released exactly once.
std::string take_capture_string(char* returned);

// Context of the keep-going callback; lives on the caller's stack for the call.
struct PlaybackWait {
  const std::atomic<bool>* cancel = nullptr;
  core::Clock::MonoTime start;
  const core::Clock* clock = &core::real_clock();
};
// False once cancelled, or once 5 whole seconds have passed since the start.
bool playback_output_keep_going(void* context) noexcept;

// "confirmed", "unchanged", "rejected" or "unconfirmed"; never fails otherwise.
std::string set_playback_output(std::string_view device_id, const std::atomic<bool>& cancel,
                                core::Clock::MonoTime start, const core::Clock& clock = core::real_clock());

// The library keeps one idle-sleep hold for the whole process; a recording and the recorder's
// downloads share it: the first to ask takes it, the last to let go gives it back. Each true that
// answered true is matched by one false. False when the hold could not be taken.
bool shared_power_activity(bool active);

}  // namespace recording

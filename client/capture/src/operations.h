#pragma once
// The operations behind the exports. Each converts its C arguments, runs the work and turns every
// failure into the C answer; none throws.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "vesperlyn_capture.h"

namespace capture {

// A heap copy of `text` for the caller (released with ql_recording_free).
char* dup_text(const std::string& text) noexcept;
// A text argument as UTF-8, invalid sequences replaced by U+FFFD; nothing for NULL, which no
// argument that needs a text accepts.
std::optional<std::string> read_text(const char* text);

// Sources (sources.cc).
char* start_source(const char* device_id, int32_t kind, uint64_t handle, ql_audio_callback on_audio,
                   ql_failure_callback on_failure) noexcept;
void stop_source(uint64_t handle) noexcept;
bool restart_source(uint64_t handle) noexcept;
char* start_capture(const char* microphone_id, bool system_audio, ql_legacy_audio_callback on_audio) noexcept;
void stop_capture() noexcept;
char* capture_error() noexcept;

// Devices, permissions, output, power (devices.cc).
char* system_audio_permission() noexcept;
char* devices() noexcept;
char* request_audio_permission(const char* kind, bool open_settings) noexcept;
char* set_playback_output(const char* output_id, const void* ctx, ql_keep_going_callback keep_going) noexcept;
bool power_activity(bool active) noexcept;
// The language of the desktop's own dialogs for this program (dialog_language.cc).
void set_system_dialog_language(const char* language) noexcept;
// Run by every export before its work: applies the stored dialog language once, on the first call
// into the library rather than while it loads (dialog_language.cc).
void first_use() noexcept;

// Main-loop reads (main_queue.cc): runs `read` on the thread that owns the default GLib main
// context and waits at most `timeout_ms` for it; inline when called on that thread, and on the
// process's first thread while no thread owns the context yet (before the main loop starts).
inline constexpr const char* kMainQueueTimeoutText =
    "App observation is temporarily unavailable. Recording continues; stop manually if finished.";
char* read_on_main(int64_t timeout_ms, std::function<char*()> read) noexcept;
// How long a caller off the main loop waits for a main-loop job.
inline constexpr int64_t kMainQueueWaitMs = 500;


}  // namespace capture

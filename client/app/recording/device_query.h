#pragma once
// Device and permission questions asked in a short-lived child: the program itself started with
// "--query-audio-devices" or "--query-system-audio-permission", so a hung audio server can freeze
// the child, never the recorder. Every child is killed if still running and always reaped.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"

namespace recording {

inline constexpr const char* kDeviceQueryFailed = "device_query_failed";
inline constexpr const char* kDeviceQueryTimeout = "device_query_timeout";
inline constexpr size_t kDeviceQueryMaxBytes = 1'048'576;

// The application's executable, which answers the query modes. A process that is not the
// application (a test executable beside it) runs the one in its own folder.
inline constexpr const char* kApplicationExecutableName = "vesperlyn_app";
inline constexpr auto kDeviceQueryChildLimit = std::chrono::seconds(5);

// The `--query-audio-devices` mode: a watchdog ends the process with status 124 after 5 s; prints
// the snapshot as one compact line. Returns the exit status.
int device_query_child_main();

// The `--query-system-audio-permission` mode: prints the library's answer as one line; without the
// library, says why on standard error and returns 1.
int system_audio_permission_child_main();

// The program the query children run: `application` when it is a regular executable file, else
// `program` itself.
std::filesystem::path query_child_program(const std::filesystem::path& program,
                                          const std::filesystem::path& application);

// The capture library's device snapshot; text that is not JSON gives {}.
core::json::Value query_devices();

struct ChildQueryOptions {
  // The program to start; when empty, the application: the running executable itself, or the
  // application beside it when the running executable is another (a test's).
  std::filesystem::path program;
  const core::Clock* clock = nullptr;  // the real one when unset
};

// The snapshot, or "device_query_failed" / "device_query_timeout" (5 s, or the child's own 124).
// Journals "child_spawn" and "child_exit" when `journal` is set; "child_exit" also for every failure.
core::Result<core::json::Value> query_devices_in_child(std::string_view operation_id,
                                                       const std::optional<std::string>& session_id, bool journal,
                                                       const ChildQueryOptions& options = {});

// ql_recording_permission's answer; with the system audio captured through a process tap, the
// permission child's answer is added as "system_audio_permission".
core::Result<core::json::Value> request_audio_permission(std::string_view kind, bool open_settings,
                                                         const ChildQueryOptions& options = {});

// At most 64 bytes of the descriptor as text; nothing when the read failed. Closes `fd`.
std::optional<std::string> read_permission_output(int fd);

}  // namespace recording

#pragma once
// Quit coordination: each accepted quit request gets a generation and one coordinator thread that
// decides whether the application may quit. It asks the user while a recorder download runs,
// winds the recorder service down, stops and saves a running recording, and then either asks the
// shell to exit (the outcome waits in the pending slot for the exit path) or refuses, journalling
// quit_completed at once. The capture library's deferred quit is answered either way.
//
// States of one request: accepted (generation, coordinator started) -> confirming (only while a
// download runs) -> winding the recorder down -> stopping the recording -> allowed | refused.
// While a coordinator runs, further requests start none and are only journalled.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "diagnostic_startup/quit_decision.h"

namespace external_recorder {

// What the coordinator needs of the recorder, recording and capture services, the locale and the
// shell. Every member must be set. The update service's exit gate is not among them: the exit path
// asks it once the quit is allowed, and its veto is recorded there.
struct QuitPorts {
  std::function<bool()> transfer_in_progress;
  // Restores, shows and focuses the main window; false when there is none (failures ignored).
  std::function<bool()> present_main_window;
  std::function<std::string()> current_locale;
  std::function<std::string(const std::string& locale, std::string_view key)> translate;
  struct Dialog {
    std::string message;
    std::string title;
    std::string ok_label;                     // the accepting button
    std::optional<std::string> cancel_label;  // two buttons when set
    bool attach_to_main = false;
  };
  // Shows the dialog and waits for the answer: true for the accepting button.
  std::function<bool(const Dialog&)> ask;
  // Winds the recorder service down; an error text meant for the user.
  std::function<core::Status()> begin_shutdown;
  // Stops and saves a running recording: null when nothing was recording.
  std::function<core::Result<core::json::Value>(uint64_t generation)> request_stop_for_quit;
  std::function<void()> clear_recorder_quit_flag;
  std::function<void()> show_recorder;
  std::function<void(uint64_t generation, bool allow)> lifecycle_complete;
  std::function<void(int code)> exit_app;
};

inline constexpr const char* kConfirmQuitLabel = "Cancel download and quit";
inline constexpr const char* kKeepDownloadingLabel = "Keep downloading";
inline constexpr const char* kDownloadUnfinishedText =
    "A recorder download is unfinished. Cancel it and clean up its temporary files before quitting?";
inline constexpr const char* kDownloadInProgressTitle = "Download in progress";
inline constexpr const char* kUnableToQuitTitle = "Unable to quit yet";

// The coordinator's body for one request. Exceptions inside end it as "coordinator_unwound".
void run_quit_coordinator(const QuitPorts& ports, diagnostic_startup::QuitDecision decision, uint64_t generation);

// The requester: a new generation and coordinator, or, while one runs, only a journal entry.
// Returns the generation the request belongs to. `start_thread` runs the body (by default on a new
// thread that wait_for_quit_coordinators accounts for); a body that cannot be started refuses the
// request: the running flag drops, the decision records itself as refused, and 0 is returned.
// The request's journal entry names the recording that `recording` reports (unset: none runs).
// The quit flag is tested and raised, and the generation counted, under the lock that
// `operation_lock` takes: the recorder service's, under which its operations begin (unset or an
// empty lock: no service to hold back).
struct RecordingGlance {
  bool active = false;
  std::optional<std::string> session_id;
};
uint64_t request_app_quit(std::string_view source, std::function<QuitPorts()> make_ports,
                          const core::Clock& clock = core::real_clock(),
                          std::function<bool(std::function<void()>)> start_thread = {},
                          const std::function<RecordingGlance()>& recording = {},
                          const std::function<std::unique_lock<std::mutex>()>& operation_lock = {});

// The exit path, once the event loop has ended: waits until no coordinator thread runs, at most
// `bound` on `clock`. False when one still runs then: its ports still reach the application, which
// must then outlive it.
bool wait_for_quit_coordinators(std::chrono::milliseconds bound, const core::Clock& clock = core::real_clock());

}  // namespace external_recorder

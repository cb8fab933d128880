#pragma once
// A screenshot during a recording becomes a highlight.
//
//   request (the recorder worker): occupies the shared slot, makes the pending screenshot and starts
//       run_screenshot_thread, which answers the image's path or an error text on `result`;
//   finish_pending_screenshot (every worker pass): looks without waiting; adds the highlight to the
//       running session (rewriting active.json) or, when the recording was saved meanwhile, to its
//       stored memo; answers the requester, frees the slot and publishes the outcome.
// A cancelled screenshot is dropped without an answer; the side that cancelled frees the slot.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "core/oneshot.h"
#include "recording/session_record.h"

namespace workspace {
class Workspace;
}

namespace recording {

class Recorder;
using core::json::Value;

inline constexpr const char* kScreenshotNotSaved = "Screenshot was not saved.";

// Occupied while a screenshot is under way; shared with the request side.
struct ScreenshotSlot {
  std::mutex mu;
  std::optional<std::string> value;  // guarded by mu
};

struct PendingScreenshot {
  core::OneShot<std::string> result;   // the image path, or the error text
  core::OneShotSender<bool> reply;     // whether the highlight was stored
  std::string memo_id;
  Value highlight;
  std::shared_ptr<std::atomic<bool>> cancel;
};

// The members of the recorder worker's state the step reads and writes.
struct ScreenshotStep {
  std::optional<PendingScreenshot>& pending;
  std::optional<Session>& session;
  const std::filesystem::path& session_file;  // active.json
  std::string& recorder_error;
  ScreenshotSlot& slot;
  workspace::Workspace* workspace;  // the workspace the saved memo is in
  std::function<void(const std::string& event, const Value& payload)> emit;
  std::function<void()> publish_state;  // the "recording-state" event
  const core::Clock& clock = core::real_clock();
};

// One non-blocking step; nothing happens while the screenshot is still being made.
void finish_pending_screenshot(ScreenshotStep& step);

// What the screenshot thread asks of the window shell and the capture library.
struct ScreenshotServices {
  // Hides the recorder window on the main thread and waits for it; an error text stops the shot.
  std::function<core::Status(std::shared_ptr<std::atomic<bool>> cancel)> prepare_screen;
  // Writes the image to the path.
  std::function<core::Status(const std::filesystem::path& target)> capture;
};

// The window shell as a screenshot needs it, handed down by the set-up.
struct CaptureWindows {
  // Queues a task on the main thread; a task the loop drops unrun is destroyed unrun.
  std::function<void(std::function<void()> task)> post_main;
  // On the main thread: hides the "recorder" window; no such window is no error.
  std::function<core::Status()> hide_recorder;
};

// The main-thread task before a screenshot: hides the "recorder" window unless the shot was
// cancelled. The answer goes on `reply` (a closed channel is ignored).
void hide_recorder_window_for_capture(const CaptureWindows& windows, const std::atomic<bool>& cancel,
                                      core::OneShotSender<std::monostate> reply);
// Posts that task and waits for its answer; a loop that has ended answers "reply channel closed".
core::Status prepare_screen_for_capture(const CaptureWindows& windows, std::shared_ptr<std::atomic<bool>> cancel);

// The program's services: the recorder's window hiding and the capture library's screenshot.
ScreenshotServices default_screenshot_services(Recorder recorder);

// The body of the "vesperlyn-screenshot" thread. No image is left behind on failure, nor when the
// requester has gone away.
void run_screenshot_thread(const std::filesystem::path& target, std::shared_ptr<std::atomic<bool>> cancel,
                           core::OneShotSender<std::string> outcome, const ScreenshotServices& services);

}  // namespace recording

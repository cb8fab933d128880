#pragma once
// The recording service in the program: builds the recorder worker on the managed workspace, runs
// it on "vesperlyn-recorder" and manages the `Recorder` the rest of the program reaches it through.
// The managed host closes the command queue and joins the worker when the application goes, which
// stops (and saves) a recording still running.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/clock.h"
#include "core/error.h"
#include "recording/recorder_front.h"
#include "recording/recorder_worker.h"
#include "recording/transcription/live_environment.h"

namespace app {
struct App;
}
namespace workspace {
class WorkspaceState;
}

namespace recording {

// Holds the recorder's device-query children back until it opens (the program's start opens it
// once the main window has shown: a child beside the first window's start shares the processors
// with it) or `kDeviceQueryHoldLimit` has passed, well within the worker's own 5 s for a query.
inline constexpr auto kDeviceQueryHoldLimit = std::chrono::seconds(2);

class DeviceQueryHold {
 public:
  void open();
  // The recorder goes: a query still held starts no child at all.
  void close();
  // Waits until the hold is opened or closed, or `limit` has passed on `clock`; false when it was
  // closed (the query is not to run).
  bool wait(const core::Clock& clock, std::chrono::nanoseconds limit = kDeviceQueryHoldLimit) const;

 private:
  enum class State { Held, Open, Closed };
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  State state_ = State::Held;  // guarded by mu_
};

class RecorderHost {
 public:
  // Closes `hold` when it goes, so that the first run's query it joins neither waits for a window
  // nor starts a child then.
  RecorderHost(std::shared_ptr<RecorderFront> front, std::shared_ptr<workspace::WorkspaceState> workspace,
               std::unique_ptr<RecorderWorker> worker, std::thread first_run = {},
               std::shared_ptr<DeviceQueryHold> hold = nullptr);
  ~RecorderHost();
  RecorderHost(const RecorderHost&) = delete;
  RecorderHost& operator=(const RecorderHost&) = delete;
  // A quit does not wait for the window: the held queries start now (the worker answers the quit
  // once the first run's preferences are in).
  void release_hold();

 private:
  std::shared_ptr<RecorderFront> front_;
  std::shared_ptr<workspace::WorkspaceState> workspace_;
  std::unique_ptr<RecorderWorker> worker_;
  std::thread thread_;
  std::thread first_run_;  // the first run's device query, when one runs
  std::shared_ptr<DeviceQueryHold> hold_;
};

// The live transcription services the recorder of `create_service` gets: the managed workspace's
// selections and authorisations, the program's speech runtime and the shell's events.
LiveServices program_live_services(app::App& app);
// The environment a live transcription of the program starts with: the shell's events and clock,
// the workspace's writer, and the processing service, whose running job gives way to the session.
transcription::LiveEnvironment program_live_environment(app::App& app);

struct ServiceOptions {
  // The device-query children (the first run's and the worker's) wait for it; none: they start at once.
  std::shared_ptr<DeviceQueryHold> hold;
  // The live transcription services; none: the program's own (`program_live_services`).
  std::optional<LiveServices> live;
};

// `recording::create_service`: needs the managed workspace; errors stop the application's start.
core::Status create_service(app::App& app, const ServiceOptions& options = {});

// The recorder's operations for the rest of the program, over the Recorder the recording service
// manages in `app.state`. Each answers as a missing recorder does when the service was not
// created (or is gone): the texts and values below.

// The recorder's command `command` with `args`; fails with kRecorderUnavailable without a recorder.
Answer send_recorder_command(app::App& app, std::string_view command, const Value& args);
// The recording's part of quit attempt `quit_generation`; null without a recorder.
Answer stop_recorder_for_quit(app::App& app, uint64_t quit_generation);
void clear_recorder_quit_flag(app::App& app);
// The model of the running recording's live transcription; "" when there is none.
std::string recorder_live_model(app::App& app);
// The update blocker "recording".
bool recorder_is_busy(app::App& app);
SessionGlance recorder_session_glance(app::App& app);
// Asks the worker to stop and waits for its answer (at most `wait` when one is given).
void shutdown_recorder(app::App& app, std::optional<std::chrono::milliseconds> wait = std::nullopt);
// Queues the worker's stop without waiting.
void request_recorder_shutdown(app::App& app);
// Whether the user wants the "processing finished" notification; false when the snapshot cannot
// be read (no recorder, or its lock poisoned).
bool recorder_ready_notification(app::App& app);
// The published phase; "idle" while there is none to read.
std::string recorder_phase(app::App& app);

// The recorder operations other subsystems still call by name (each a JSON adapter over the
// functions above), the tray's ports over them, and the hardware recorder's and firmware upgrade's
// page commands. Runs before the event loop.
void register_recorder_services(app::App& app);

}  // namespace recording

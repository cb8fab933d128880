/*
 * Carries microphone-activity reports, the tray icon with its menu, and a few desktop
 * notifications between the capture library, the recorder and the desktop shell. Activity
 * snapshots arrive as the answer to a watch call or through the library's callback, and both paths
 * end in the one registered listener. The tray is built whole from translated labels; when a
 * recorder exists, its phase and clock are then laid over the tooltip, label and title. Redraws do
 * nothing until install_tray has set its flag. One mutex guards the watch state and another the
 * tray state, and both are released before the shell, the library or the listener is called.
 */
#include "recording_windows/tray.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "app_runtime/native_text.h"
#include "capture_callbacks/capture_callbacks.h"
#include "core/detached.h"
#include "core/panic.h"
#include "core/journal.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "locale/catalogue.h"
#include "recording/recorder_front.h"
#include "recording_windows/meeting_notice/meeting_notice.h"
#include "recording_windows/popover/popover.h"
#include "recording_windows/recording_windows.h"

namespace recording {

namespace {

using Json = core::json::Value;

// The operation id and the application belong to one watch: both are set when watching turns true.
// Stopping clears the application but leaves the old id in place, so the id means something only
// while watching is true. The listener is independent of this and survives starts and stops.
struct WatchState {
  std::mutex mu;
  bool watching = false;                              // guarded by mu
  app::App* app = nullptr;                            // guarded by mu; set while watching
  std::string operation_id;                           // guarded by mu
  InputActivityListener listener;                     // guarded by mu
};
// Allocated on first use and never deleted, so a library callback that comes while the program's
// static objects are being destroyed still finds a live mutex.
WatchState& watch_state() {
  static auto* s = new WatchState();
  return *s;
}

// With the third argument false the parser marks bad text as discarded instead of throwing, and
// that mark becomes an empty optional here.
std::optional<Json> parse(const std::string& text) {
  auto v = Json::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// Copies the listener under the lock and calls the copy outside it. The mutex is not recursive, so
// a listener that itself started or stopped the watch would otherwise deadlock. The price is that
// a listener just replaced may still receive one last snapshot.
void tell_listener(app::App& app, const Json& snapshot) {
  InputActivityListener listener;
  {
    std::lock_guard lock(watch_state().mu);
    listener = watch_state().listener;
  }
  if (listener) listener(app, snapshot);
}

// The tray's ports; null before they were set (a bare application in tests).
std::shared_ptr<TrayPorts> tray_ports_of(app::App& app) { return app.state.get<TrayPorts>(); }

}  // namespace

// Held by shared pointer: the tasks and threads that handle menu presses copy the pointer and so
// keep the ports alive for as long as they run.
void set_tray_ports(app::App& app, TrayPorts ports) { (void)app.state.manage(std::make_shared<TrayPorts>(std::move(ports))); }

// Replaces the listener before it. An empty function removes it, since tell_listener tests for one
// before calling.
void set_input_activity_listener(InputActivityListener listener) {
  std::lock_guard lock(watch_state().mu);
  watch_state().listener = std::move(listener);
}

// Turning the watch on while it is already on keeps the first operation id and application, so the
// journal entries of one watch share an id. The library is still called again, which gives the
// caller a fresh snapshot.
core::Result<Json> watch_input_activity(app::App& app, bool on) {
  auto& st = watch_state();
  std::string operation_id;
  bool was_off = false;
  {
    std::lock_guard lock(st.mu);
    if (on) {
      if (!st.watching) {
        st.operation_id = core::new_uuid_v4();
        st.app = &app;
        st.watching = true;
        was_off = true;
      }
      operation_id = st.operation_id;
    } else {
      // A stop with no watch running gets an id of its own, so its journal entry is not counted
      // towards the previous watch.
      operation_id = st.watching ? st.operation_id : core::new_uuid_v4();
      st.watching = false;
      st.app = nullptr;
    }
  }
  // Only the change from off to on is journalled as pending; a repeated start records just its
  // reading below.
  if (on && was_off)
    runtime_journal::record("recording.capture", "input_activity_started", {{"operation_id", operation_id}, {"outcome", "pending"}});
  const auto* lib = capture_library();
  std::string text;
  bool got = false;
  if (lib && lib->input_activity_watch) {
    // The state was set before this call, so a change reported while the call is still running is
    // not dropped as unwatched. The lock is already released, since the callback takes the same
    // mutex.
    char* answer = lib->input_activity_watch(on, &on_input_activity_changed);
    got = answer != nullptr;
    text = take_capture_string(answer);
  }
  auto snapshot = got ? parse(text) : std::nullopt;
  // Text that parses can still report a failure: an object whose "error" is a string counts as
  // one. An "error" of another type, such as null, does not.
  const bool ok = snapshot && !(snapshot->is_object() && snapshot->contains("error") && (*snapshot)["error"].is_string());
  runtime_journal::record("recording.capture", on ? "input_activity_read" : "input_activity_stopped",
                          {{"operation_id", operation_id}, {"outcome", ok ? "ok" : "failed"}});
  if (!ok) return core::fail(kObservationUnavailable);
  // Runs for a successful stop as well as a start, so the listener also sees the snapshot that
  // ends the watch.
  tell_listener(app, *snapshot);
  return *snapshot;
}

// Called from the library, so no exception may leave it: under noexcept that would end the
// program. Unreadable text is dropped without a journal entry, and the next change brings a whole
// snapshot again.
void on_input_activity_changed(const char* text) noexcept {
  try {
    if (text == nullptr) return;
    // Repaired first because the parser rejects invalid UTF-8, and a single bad byte would
    // otherwise lose the whole snapshot.
    auto snapshot = parse(core::unicode::sanitize_utf8(text));
    if (!snapshot) return;
    app::App* app = nullptr;
    std::string operation_id;
    {
      std::lock_guard lock(watch_state().mu);
      // A change that was already on its way when the watch stopped ends here, before it reaches
      // the journal, the listener or the interface.
      if (!watch_state().watching) return;
      app = watch_state().app;
      operation_id = watch_state().operation_id;
    }
    const auto& processes = core::json::member(*snapshot, "processes");
    const auto& healthy = core::json::member(*snapshot, "listener_healthy");
    // A missing or wrongly typed field does not reject the snapshot. It is only journalled as a
    // count of 0 or as unavailable, and the snapshot is passed on unchanged.
    runtime_journal::record("recording.capture", "input_activity_changed",
                            {{"operation_id", operation_id},
                             {"count", processes.is_array() ? processes.size() : 0},
                             {"outcome", healthy.is_boolean() && healthy.get<bool>() ? "ok" : "unavailable"}});
    if (app) {
      tell_listener(*app, *snapshot);
      (void)app->shell.emit("audio-input-activity", *snapshot);
    }
  } catch (...) {
  }
}

// Must list the same ids that tray_config puts in the menu, including the status row that cannot
// be pressed. A new menu row needs its id here too.
bool is_tray_item(const std::string& id) {
  return id == kTrayOpen || id == kTrayPause || id == kTrayStop || id == kTrayQuit || id == kTrayDisconnect ||
         id == kTrayDeviceStatus || id == kTrayQuickRecording;
}

// The English text is itself the lookup key for these labels. tray_config picks them by position,
// so a new label belongs at the end.
std::vector<std::string> tray_labels(app::App& app) {
  const std::string locale = app::current_locale(app);
  std::vector<std::string> out;
  for (const char* key : {"Open Recording", "Pause / resume recording", "Stop and save recording", "Quit Vesperlyn",
                          "Recorder: Disconnected", "Disconnect recorder"})
    out.push_back(app::translate(app, locale, key));
  return out;
}

namespace {

std::mutex g_tray_mu;
// Set by install_tray once the shell has accepted the tray. The redraw functions test it so that
// an early state change cannot put up a tray before the set-up does.
bool g_tray_installed = false;  // guarded by g_tray_mu
// The recorder's name and phase key once the recorder service has published them.
std::optional<std::pair<std::optional<std::string>, std::string>> g_device_status;  // guarded by g_tray_mu

// Builds the complete tray without any recording state; update_status_item then overwrites the
// tooltip, label and title.
shell::TrayConfig tray_config(app::App& app) {
  auto labels = tray_labels(app);
  std::optional<std::pair<std::optional<std::string>, std::string>> device;
  {
    std::lock_guard lock(g_tray_mu);
    // Copied out so that the translations below run without the lock.
    device = g_device_status;
  }
  if (device) {
    const std::string locale = app::current_locale(app);
    // A recorder that gave no name is "Recorder", which the catalogue words as its generic name.
    const std::string name = device->first ? *device->first : app::translate(app, locale, "Recorder");
    // Replaces the "Recorder: Disconnected" label, which stands until a first state is published.
    // A device called Desk whose phase key translates to Ready fills name with Desk and phase with
    // Ready.
    labels[4] = locale::fill_placeholders(app::translate(app, locale, "native.dynamic.devicePhase"),
                                          {{"name", name}, {"phase", app::translate(app, locale, device->second)}});
  }
  auto item = [](const char* id, const std::string& label, bool enabled) {
    shell::MenuItem i;
    i.id = id;
    i.label = label;
    i.enabled = enabled;
    return i;
  };
  shell::TrayConfig tray;
  tray.id = "recording";
  tray.tooltip = "Vesperlyn";
  tray.title = "Vesperlyn";
  tray.icon_name = "audio-input-microphone";
  // The application's own icon, when it has one; the themed microphone otherwise.
  tray.image = app.shell.default_window_icon();
  const std::string quick = app::translate(app, app::current_locale(app), "Vesperlyn Quick Recording");
  // The menu's order differs from the order of the labels, hence the indexes out of sequence. The
  // status row is disabled because it only informs.
  tray.menu.items = {item(kTrayQuickRecording, quick, true),
                     item(kTrayOpen, labels[0], true),          item(kTrayPause, labels[1], true),
                     item(kTrayStop, labels[2], true),          item(kTrayDeviceStatus, labels[4], false),
                     item(kTrayDisconnect, labels[5], true),    item(kTrayQuit, labels[3], true)};
  return tray;
}

}  // namespace

std::string status_clock(double seconds) {
  // The test comes before the conversion because turning a NaN or an infinity into an integer is
  // undefined. Fractions are cut off, not rounded.
  const uint64_t s = std::isfinite(seconds) && seconds > 0 ? uint64_t(seconds) : 0;
  // 3599 still gives "59:59" and 3600 gives "1:00:00". Further on, 3725.9 becomes 3725 and reads
  // "1:02:05".
  if (s <= 3599) return fmt::format("{:02}:{:02}", s / 60, s % 60);
  return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

// A phase other than the three tested here gives the bare program name and an empty label, so no
// clock stands beside the icon when nothing is being recorded.
StatusItemText status_item_text(std::string_view phase, double seconds,
                                const std::function<std::string(std::string_view key)>& text) {
  const std::string brand = "Vesperlyn \u2014 ";
  // Shared by the two phases that show a clock. At 65 seconds the label is the mark followed by
  // "01:05"; the tooltip has the state and the same time, and the title leaves the time out so
  // that it stays the same from second to second.
  auto running = [&](const char* key, const char* mark) {
    const std::string state = brand + text(key);
    return StatusItemText{locale::fill_placeholders(text("native.dynamic.recordingClock"),
                                                    {{"state", state}, {"time", status_clock(seconds)}}),
                          mark + status_clock(seconds), state};
  };
  if (phase == "recording") return running("native.recording.active", "\u25CF ");
  if (phase == "paused") return running("native.recording.paused", "\u2161 ");
  // The seconds are ignored here: a recording waiting to be saved shows "!" in place of a clock.
  if (phase == "save_failed") {
    const std::string state = brand + text("native.recording.needsSaving");
    return {state, "!", state};
  }
  return {"Vesperlyn", "", "Vesperlyn"};
}

void update_status_item(app::App& app) {
  auto recorder = app.state.get<Recorder>();
  if (!recorder) return;
  std::string phase;
  double seconds = 0;
  {
    // Phase and seconds are copied under one hold of the lock, so the clock matches the phase. The
    // guard is gone before the tray's mutex is taken, so the two are never held together. If the
    // lock gives no guard, the tray keeps what it shows.
    auto guard = recorder->front().snapshot_mu.lock();
    if (!guard) return;
    phase = recorder->front().snapshot.phase;
    seconds = recorder->front().snapshot.seconds;
  }
  {
    std::lock_guard lock(g_tray_mu);
    if (!g_tray_installed) return;
  }
  shell::TrayConfig tray = tray_config(app);
  const std::string locale = app::current_locale(app);
  StatusItemText text =
      status_item_text(phase, seconds, [&](std::string_view key) { return app::translate(app, locale, key); });
  tray.tooltip = std::move(text.tooltip);
  tray.label = std::move(text.label);
  tray.title = std::move(text.title);
  (void)app.shell.set_tray(tray);
}

core::Status install_tray(app::App& app) {
  TRY(popover::create_window(app));
  TRY(meeting_notice::create_window(app));
  // Registered only after the notice's window was created, so a snapshot cannot reach the notice
  // before there is a window for it.
  set_input_activity_listener([](app::App& a, const Json& snapshot) { meeting_notice::on_input_activity(a, snapshot); });
  TRY(app.shell.set_tray(tray_config(app)));
  {
    std::lock_guard lock(g_tray_mu);
    // Has to precede the attaching below: a state published during the attaching would otherwise
    // be stored but not drawn.
    g_tray_installed = true;
  }
  // From here on the recorder line follows the recorder's state (no recorder service: it stays).
  if (auto ports = tray_ports_of(app); ports && ports->attach_device_status) ports->attach_device_status();
  return {};
}

// The state is stored even when there is no tray yet, and install_tray then draws it through
// tray_config. The lock ends before the redraw because tray_config takes the same mutex.
void show_device_status(app::App& app, std::optional<std::string> device_name, std::string phase_key) {
  {
    std::lock_guard lock(g_tray_mu);
    g_device_status.emplace(std::move(device_name), std::move(phase_key));
    if (!g_tray_installed) return;
  }
  if (app.state.get<Recorder>()) {
    update_status_item(app);
  } else {
    refresh_tray_labels(app);
  }
}

void refresh_tray_labels(app::App& app) {
  {
    std::lock_guard lock(g_tray_mu);
    if (!g_tray_installed) return;
  }
  // The recording's clock and mark belong to the same tray: relabelled without them, a paused or
  // unsaved recording would lose them until its phase changed.
  if (app.state.get<Recorder>()) {
    update_status_item(app);
    return;
  }
  (void)app.shell.set_tray(tray_config(app));
}

// The pause item is a toggle: "paused" gives "resume", and any other status, the empty one
// included, gives "pause". Ids without a command, such as the status row, give an empty string,
// which the menu handler takes as nothing to send.
std::string tray_command(const std::string& item_id, const std::string& recorder_status) {
  if (item_id == kTrayOpen) return "show";
  if (item_id == kTrayPause) return recorder_status == "paused" ? "resume" : "pause";
  if (item_id == kTrayStop) return "stop";
  return "";
}

namespace {

// Where the icon is thought to be when the desktop does not say: the status area at the top right
// of the first monitor's work area.
popover::IconRect assumed_icon(app::App& app) {
  constexpr double kIcon = 24;
  const auto monitors = app.shell.monitors();
  // With no monitor known, a default rectangle is returned instead of an invented position.
  if (monitors.empty()) return {};
  const auto& m = monitors.front();
  // The square sits directly above the work area with its right edge on the area's right edge. A
  // work area starting at 0,30 and 1920 wide puts it at 1896,6.
  return {m.work_x + m.work_width - kIcon, m.work_y - kIcon, kIcon, kIcon, true};
}

}  // namespace

namespace {

// A desktop notification under the item's own label, in the interface's language.
void say_item_did_nothing(app::App& app, const char* label_key, const char* sentence_key) {
  // Worker threads call this, so the notification is posted to the main thread. The two keys are
  // captured as bare pointers and read later, so pass string literals or text that lives as long.
  app.shell.post_main([&app, label_key, sentence_key] {
    const std::string locale = app::current_locale(app);
    shell::Notification n;
    n.id = "tray-item-unavailable";
    n.title = app::translate(app, locale, label_key);
    n.body = app::translate(app, locale, sentence_key);
    (void)app.shell.notify(n);
  });
}

}  // namespace

void handle_tray_icon_event(app::App& app, const TrayIconEvent& event) {
  // One click is a press and a release; acting on the release alone toggles the popover once per
  // click.
  if (event.button != TrayIconEvent::Button::Left || !event.released) return;
  if (auto toggled = popover::toggle(app, event.icon); !toggled)
    std::fprintf(stderr, "Could not open quick recording: %s\n", toggled.error().message.c_str());
}

void handle_tray_menu_event(app::App& app, const std::string& item_id) {
  if (item_id == kTrayQuickRecording) {
    // Goes through the icon's own handler as a left-button release, so the menu row and a real
    // click behave alike.
    handle_tray_icon_event(app, {TrayIconEvent::Button::Left, true, assumed_icon(app)});
    return;
  }
  if (item_id == kTrayQuit) {
    app::request_app_quit(app, app::QuitSource::Tray);
    return;
  }
  auto ports = tray_ports_of(app);
  if (item_id == kTrayDisconnect) {
    if (ports && ports->disconnect_recorder) {
      // Run as a task so that the menu does not wait for the recorder. The captured copy of the
      // ports keeps them alive until it ends.
      app.tasks.spawn([&app, ports] {
        if (!ports->disconnect_recorder()) say_item_did_nothing(app, "native.tray.disconnect", "native.tray.nothingToDisconnect");
      });
    }
    return;
  }
  // A port that was not set reads as an empty status, which makes the pause item send "pause".
  const std::string status = ports && ports->recorder_status ? ports->recorder_status() : std::string();
  const std::string command = tray_command(item_id, status);
  if (command.empty() || !ports || !ports->send_recorder_command) return;
  // The tray handler runs on the main thread and never waits for the recorder. Counted while it
  // runs, so the program's end does not free the application under it.
  const core::Status started = core::start_detached("vesperlyn-tray-command", [&app, ports, command] {
    auto answer = ports->send_recorder_command(command);
    // A press that could not act says so; the menu itself cannot.
    if (command == "pause" || command == "resume") {
      // Asked again after the command, since the status read before it may be out of date. A
      // refused pause is announced as nothing to pause only if the recorder is neither recording
      // nor paused now.
      const std::string now = ports->recorder_status ? ports->recorder_status() : std::string();
      if (!answer && now != "recording" && now != "paused")
        say_item_did_nothing(app, "native.tray.pauseResume", "native.tray.nothingToPause");
    } else if (command == "stop" && answer && answer->is_null()) {
      // For "stop", a successful answer holding null means there was no recording to stop; an
      // error is left to the line below.
      say_item_did_nothing(app, "native.tray.stopSave", "native.tray.nothingToStop");
    }
    // Whatever command failed, the recorder is asked to show itself, so the press still has a
    // visible result.
    if (!answer) (void)ports->send_recorder_command("show");
  });
  if (!started) core::panic("the tray could not start a thread for its command");
}

std::pair<bool, core::Status> notify_processing_finished(app::App& app, bool notes) {
  // The recorder's snapshot says whether the user wants this notification.
  auto ports = tray_ports_of(app);
  // The notification is opt-in: missing ports, an unset query and a query answering false all lead
  // to the same silent result.
  if (!ports || !ports->ready_notification || !ports->ready_notification()) return {false, {}};
  const std::string locale = app::current_locale(app);
  shell::Notification n;
  n.id = "processing-finished";
  n.title = app::translate(app, locale, notes ? "Notes ready" : "Transcript ready");
  n.body = app::translate(app, locale, "Your recording has finished processing locally. Open Vesperlyn to review it.");
  return {true, app.shell.notify(n)};
}

void notify_recording_saved(app::App& app) {
  app.shell.post_main([&app] {
    const std::string locale = app::current_locale(app);
    shell::Notification n;
    n.id = "recording-saved";
    n.title = app::translate(app, locale, "Recording saved");
    n.body = app::translate(app, locale, "Your recording is saved locally. Open Vesperlyn to play it or generate notes.");
    (void)app.shell.notify(n);
  });
}

void show_main_window(app::App& app, const Json& payload) {
  (void)popover::hide(app);
  // The library and each of its entries may be absent, so both are tested; without them the window
  // is still shown and focused below.
  if (const auto* lib = capture_library(); lib && lib->app_activate) lib->app_activate();
  if (auto main = app.shell.window("main")) {
    // The window handle is captured by value, so it is still held when the main thread gets to the
    // closure.
    app.shell.post_main([main] {
      (void)main->show();  // visible, and back from being minimised
      (void)main->focus();
    });
  }
  (void)app.shell.emit_to("main", "recording-open", payload);
}

core::Status hide_recorder_window(app::App& app) {
  if (auto recorder = app.shell.window("recorder")) {
    app.shell.post_main([recorder] { (void)recorder->hide(); });
  }
  return {};
}

// All or nothing: one element that is not a string fails the whole call instead of giving a
// shortened list. An empty list is a valid answer.
core::Result<std::vector<std::string>> available_meeting_apps() {
  const auto* lib = capture_library();
  if (!lib || !lib->available_meeting_apps) return core::fail(kObservationUnavailable);
  auto v = parse(take_capture_string(lib->available_meeting_apps()));
  if (!v || !v->is_object() || !v->contains("apps") || !(*v)["apps"].is_array()) return core::fail(kObservationUnavailable);
  std::vector<std::string> out;
  for (const auto& a : (*v)["apps"]) {
    if (!a.is_string()) return core::fail(kObservationUnavailable);
    out.push_back(a.get<std::string>());
  }
  return out;
}

// Has no failure result of its own. A missing library, a missing entry and unreadable text all
// become an object with an "error" text, so callers must look for that member.
Json meeting_diagnostics() {
  const auto* lib = capture_library();
  auto v = lib && lib->meeting_diagnostics ? parse(take_capture_string(lib->meeting_diagnostics())) : std::nullopt;
  if (!v) return Json{{"error", "App observation is unavailable."}};
  return *v;
}

}  // namespace recording

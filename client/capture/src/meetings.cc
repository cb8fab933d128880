// The main-loop queries about meeting applications: the input-activity watch, the older meeting
// observation, the list of running meeting applications and the window diagnostics.
#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "activity_source.h"
#include "main_timers.h"
#include "meeting_windows.h"
#include "meetings.h"
#include "operations.h"
#include "windows.h"

namespace capture {

namespace {

using nlohmann::json;

char* answer(const json& j) {
  try {
    // Compact output. The `replace` handler substitutes invalid UTF-8, which process and window
    // data may contain, where the default handler would throw and lose the whole answer.
    return dup_text(j.dump(-1, ' ', false, json::error_handler_t::replace));
  } catch (...) {
    return dup_text("{}");
  }
}

// Built on first use and never destroyed, so no callback can meet a dead observer during exit. The
// callers here reach it from main-loop jobs.
InputActivityObserver& observer() {
  static auto* o = new InputActivityObserver(activity_source(), system_processes(), main_loop_timers());
  return *o;
}

// A copy of the process as first seen; only `exited` changes afterwards. The key can thus still be
// computed once the process is gone.
struct Observed {
  std::string id;
  ProcessInfo process;
};
std::vector<Observed>& observed_apps() {  // main loop only; grows, never shrinks
  static auto* apps = new std::vector<Observed>();
  return *apps;
}

}  // namespace

std::vector<ProcessInfo> running_meeting_apps(ProcessTable& table) {
  std::vector<ProcessInfo> out;
  for (auto& p : table.list()) {
    if (!meeting_key(p)) continue;
    // A program's helper processes (same executable under its parent) are not applications.
    bool helper = false;
    // Compares with the entries kept so far, so a parent must be listed before its helpers. With
    // pid 100 kept, pid 101 with parent 100 and the same executable is dropped.
    for (const auto& q : out)
      if (q.pid == p.ppid && q.exe == p.exe) helper = true;
    if (!helper) out.push_back(std::move(p));
  }
  return out;
}

// Updates the remembered instances first, then ties audio streams to them, then reports each
// instance, including those that have ended. `active` is true, false, or null when it cannot be
// told.
json observe_meeting_apps(ProcessTable& table, ActivitySource& source) {
  const auto candidates = running_meeting_apps(table);
  auto& observed = observed_apps();
  for (const auto& c : candidates) {
    const bool known = std::any_of(observed.begin(), observed.end(), [&](const Observed& o) {
      // An entry marked exited never matches again, so a program restarted under the same pid gets
      // a new token.
      return !o.process.exited && o.process.pid == c.pid && o.process.exe == c.exe;
    });
    if (!known) observed.push_back({new_token(), c});
  }
  for (auto& o : observed) {
    if (o.process.exited) continue;
    auto now = table.read(o.process.pid);
    // A different executable under the remembered pid means the number was reused, which counts as
    // an exit. The flag is never cleared.
    if (!now || now->exe != o.process.exe) o.process.exited = true;
  }
  const auto streams = source.read();
  std::set<int> active, undetermined;
  if (streams) {
    for (const auto& s : *streams) {
      std::optional<size_t> owner;
      if (s.pid) owner = owning_candidate(*s.pid, candidates, table);
      if (owner) {
        // Only a running input stream makes its owner active. An owned stream that is playback or
        // stopped is settled here too and must not reach the undetermined case below.
        if (s.input && s.running) active.insert(candidates[*owner].pid);
        continue;
      }
      // A client tied to no running instance, playing or recording: one that cannot be told apart
      // (no pid, or a process that cannot be read) leaves every instance undetermined, one of a
      // meeting application the instances of that application.
      std::optional<ProcessInfo> client;
      if (s.pid) client = table.read(*s.pid);
      std::optional<std::string> key;
      if (client) key = meeting_key(*client);
      // "browser" covers unrelated pages, so a browser client tied to no instance says nothing
      // about the listed ones. Without a key it marks none of them.
      if (key == "browser") key.reset();
      for (const auto& c : candidates)
        if (!client || (key && meeting_key(c) == key)) undetermined.insert(c.pid);
    }
  }
  json list = json::array();
  for (const auto& o : observed) {
    // The order matters: an exit outranks everything, and a proven active stream outranks an
    // undetermined one. If the streams could not be read, each instance still running is null.
    json a;
    if (o.process.exited) a = false;
    else if (active.contains(o.process.pid)) a = true;
    else if (!streams || undetermined.contains(o.process.pid)) a = nullptr;
    else a = false;
    list.push_back({{"key", meeting_key(o.process).value_or("")},
                    {"instance", o.id},
                    {"active", a},
                    {"exited", o.process.exited}});
  }
  return {{"observations", list},
          {"error", streams ? "" : "Microphone activity observation is unavailable. Recording continues; stop manually if finished."}};
}

json available_meeting_apps(ProcessTable& table) {
  // The set merges helpers and repeated instances and sorts the keys: two "zoom" processes and one
  // "slack" give "slack", "zoom".
  std::set<std::string> keys;
  for (const auto& p : table.list())
    if (auto k = meeting_key(p)) keys.insert(*k);
  return {{"apps", json(std::vector<std::string>(keys.begin(), keys.end()))}};
}

json meeting_diagnostics(ProcessTable& table) {
  bool listed = false;
  const auto windows = desktop_windows(&listed);
  json apps = json::array();
  auto candidates = running_meeting_apps(table);
  // Bounds the report: 16 applications, with up to 32 desktop windows and 8 remembered
  // accessibility windows each.
  if (candidates.size() > 16) candidates.resize(16);
  // Without the accessibility bus nothing is followed or forgotten: what was remembered stays.
  if (window_observation_granted()) observe_meeting_windows(candidates);
  for (const auto& c : candidates) {
    json ws = json::array();
    for (const auto& w : windows) {
      if (ws.size() >= 32) break;
      // A window without a known pid is left out, since it cannot be assigned to an application.
      if (!w.pid || *w.pid != c.pid) continue;
      ws.push_back({{"id", w.id}, {"layer", w.layer ? json(*w.layer) : json()}, {"onscreen", w.onscreen}});
    }
    apps.push_back({{"key", meeting_key(c).value_or("")},
                    {"pid", c.pid},
                    {"bundle", c.flatpak_id.empty() ? c.exe : c.flatpak_id},
                    {"windows", ws},
                    {"accessibility_windows", remembered_meeting_windows(c.pid, 8)}});
  }
  const bool granted = window_observation_granted();
  return {{"apps", apps},
          {"accessibility_observation_granted", granted},
          {"accessibility_guidance",
           granted ? "Access granted. Window destruction is structural evidence only; call identity remains unverified."
                   : "To inspect call controls, turn on assistive technologies in the desktop's accessibility "
                     "settings, then check again. Capture and app-exit detection do not need this access."},
          {"destroyed_window_events", destroyed_window_events()},
          {"accessibility_errors", window_observation_errors()},
          {"window_observation_available", listed},
          {"call_closure_supported", false},
          {"reason", "No verified call-window fingerprint. Missing, hidden or minimized windows never stop recording."}};
}

}  // namespace capture

extern "C" {

// Goes through the main loop because the remembered instances have no lock. A caller that waits
// too long gets the timeout error as JSON.
char* ql_recording_meetings(void) {
  capture::first_use();
  using namespace capture;
  return read_on_main(kMainQueueWaitMs, [] { return answer(observe_meeting_apps(system_processes(), activity_source())); });
}

char* ql_input_activity_watch(bool enable, ql_input_activity_callback on_change) {
  capture::first_use();
  using namespace capture;
  // Captures by value because the job can outlive this call: after a timeout it still runs when
  // the loop reaches it, so the watch may start or stop although the caller saw an error.
  return read_on_main(kMainQueueWaitMs, [enable, on_change] {
    json snapshot;
    if (enable) {
      InputActivityObserver::Callback cb;
      // The pointer refers to `text`, so a receiver that keeps the string must copy it. A null
      // `on_change` leaves the callback empty.
      if (on_change) cb = [on_change](const std::string& text) { on_change(text.c_str()); };
      snapshot = observer().start(std::move(cb));
    } else {
      snapshot = observer().stop();
    }
    snapshot["supported"] = true;
    return answer(snapshot);
  });
}

void ql_input_activity_nudge(void) {
  capture::first_use();
  using namespace capture;
  // Returns without waiting for the nudge. Exceptions end here because they must not cross the C
  // interface.
  try {
    main_loop_timers().post([] { observer().nudge(); });
  } catch (...) {
  }
}

char* ql_recording_available_meeting_apps(void) {
  capture::first_use();
  using namespace capture;
  return read_on_main(kMainQueueWaitMs, [] { return answer(available_meeting_apps(system_processes())); });
}

char* ql_recording_meeting_diagnostics(void) {
  capture::first_use();
  using namespace capture;
  return read_on_main(kMainQueueWaitMs, [] { return answer(meeting_diagnostics(system_processes())); });
}

}  // extern "C"

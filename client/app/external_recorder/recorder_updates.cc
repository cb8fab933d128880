// The named updates of the live state: each is one update_and_publish with its own change. A
// precondition that does not hold leaves its members alone; the revision still rises.
#include <cmath>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/time.h"
#include "external_recorder/recorder_service.h"
#include "external_recorder/sync/manual_priority.h"
#include "external_recorder/sync/sync_boundary.h"

namespace external_recorder {

using core::json::Value;

namespace {

// The object under `key`, made an empty object first when absent or null.
Value& child_object(Value& parent, const char* key) {
  // The lookup adds a missing key as null, so the test below covers an absent key and a wrong type
  // alike.
  Value& v = parent[key];
  // Any other kind of value is replaced too: a string or an array under the key is lost, and its
  // place taken by an empty object.
  if (!v.is_object()) v = Value::object();
  return v;
}

// The type test comes first, so a null, absent or numeric value simply compares unequal, even
// against an empty text.
bool text_equals(const Value& v, std::string_view text) { return v.is_string() && v.get_ref<const std::string&>() == text; }

// Calls can be chained without checks: a parent that is not an object yields null, and null yields
// null again. The result refers into `v`, so it must not be used after `v` is gone or that member
// has been rewritten.
const Value& field_of(const Value& v, const char* key) {
  // One shared null gives the returned reference something that outlives the call.
  static const Value null_value;
  if (!v.is_object()) return null_value;
  auto it = v.find(key);
  return it == v.end() ? null_value : *it;
}

constexpr const char* kHotspotWaitingMessage =
    "Switch your computer to this recorder hotspot. Internet access may be interrupted. Your selected "
    "recordings will start automatically when the connection is ready.";
constexpr const char* kHotspotReadFailedMessage =
    "Current hotspot details could not be read. Disconnect and reconnect before retrying Wi-Fi Transfer.";

}  // namespace

// Opens a scan. The id stored here is what the started, observation and finished updates compare
// with, so this one has to come first. The scan object is replaced whole, which also drops a
// `stopped` mark left by an earlier scan.
void RecorderService::publish_scan_result(std::string_view scan_id) {
  update_and_publish([&](Value& live) {
    live["scan"] =
        Value{{"error", nullptr}, {"id", std::string(scan_id)}, {"observation", nullptr}, {"status", "starting"}};
    live["phase"] = "scanning";
    live["candidates"] = Value::array();
    live["error"] = nullptr;
  });
}

void RecorderService::publish_scan_started(std::string_view scan_id) {
  update_and_publish([&](Value& live) {
    // A late report from a replaced scan changes nothing: with id "b" live, a call for "a" returns
    // here.
    if (!text_equals(field_of(field_of(live, "scan"), "id"), scan_id)) return;
    live["bluetooth"] = "on";
    live["scan"]["status"] = "running";
  });
}

// Ends the scan with the matching id. The error is written twice, at the top level and inside
// `scan`; a null there clears the message of an earlier failure. The candidates found so far stay
// listed.
void RecorderService::publish_scan_finished(std::string_view scan_id, Value observation, std::string_view status,
                                            std::optional<std::string_view> error, bool stopped) {
  update_and_publish([&](Value& live) {
    if (!text_equals(field_of(field_of(live, "scan"), "id"), scan_id)) return;
    const Value error_value = error ? Value(std::string(*error)) : Value(nullptr);
    // Applies to a successful scan as well, since its end leaves no link up; "scanning" must not
    // remain as the phase.
    live["phase"] = "disconnected";
    live["error"] = error_value;
    // Must run before the move below, after which `observation` no longer holds the reading.
    if (stopped && observation.is_object()) observation["native_scanning"] = false;
    Value& scan = live["scan"];
    scan["observation"] = std::move(observation);
    scan["status"] = std::string(status);
    scan["error"] = error_value;
    scan["stopped"] = stopped;
    // Without an error the earlier `bluetooth` value stands, normally the "on" from
    // publish_scan_started.
    if (error) live["bluetooth"] = "unavailable";
  });
}

// Replaces the candidate list whole, so the caller passes the full list and not just new finds.
// Phase and status keep their values, as the scan goes on.
void RecorderService::publish_scan_observation(std::string_view scan_id, const Value& candidates, Value observation) {
  update_and_publish([&](Value& live) {
    if (!text_equals(field_of(field_of(live, "scan"), "id"), scan_id)) return;
    live["candidates"] = candidates;
    live["scan"]["observation"] = std::move(observation);
  });
}

// Moves the state to a chosen recorder ahead of the connection. Choosing the same one again keeps
// its file list on show, though no longer marked current; another one starts with an empty list.
void RecorderService::publish_device_selected(const Value& device) {
  update_and_publish([&](Value& live) {
    const Value& before = field_of(live, "device");
    // Compared before `device` is overwritten further down; afterwards both sides would be the new
    // device and the old files would stay. With no device held before, the list is emptied as
    // well.
    if (!before.is_object() || field_of(before, "id") != field_of(device, "id")) {
      live["files"] = Value::array();
      live["files_read_at"] = nullptr;
    }
    // Device information of another recorder does not survive the choice.
    if (Value& info = live["device_info"]; !info.is_null()) {
      const Value& held = field_of(info, "device_id");
      const Value& chosen = field_of(device, "id");
      // Two string ids must be equal, and two ids that are both not strings count as the same.
      // Held "A" with chosen "B" drops the information, and so does held null with chosen "A".
      const bool same = held.is_string() && chosen.is_string() ? held == chosen : !held.is_string() && !chosen.is_string();
      if (!same) info = nullptr;
    }
    // A kept list is only the last known one until publish_session_ready or another list update
    // marks it current.
    live["files_current"] = false;
    live["device"] = device;
    live["phase"] = "connecting";
    live["list_loading"] = true;
    live["storage"] = nullptr;
    live["error"] = nullptr;
    live["live_capture"] = nullptr;
  });
}

// Stores the session id while the phase is still "connecting"; publish_connected later looks at
// that id to choose between "ready" and "connected".
void RecorderService::publish_connecting(const Value& candidate, std::string_view session_id) {
  update_and_publish([&](Value& live) {
    live["device"] = candidate;
    live["phase"] = "connecting";
    live["session_id"] = std::string(session_id);
  });
}

void RecorderService::publish_connected(std::optional<bool> recording, bool cancelled, std::string_view failure) {
  update_and_publish([&](Value& live) {
    // Only a connection still in progress changes its phase; the rest shows the operation's
    // outcome whatever the phase.
    if (text_equals(field_of(live, "phase"), "connecting"))
      live["phase"] = field_of(live, "session_id").is_string() ? "ready" : "connected";
    // An absent value means the recording state was not learned, so the last known one stays.
    if (recording) live["recording"] = *recording;
    live["list_loading"] = false;
    // Cancelling is not shown as an error: it clears the message, whatever `failure` says.
    live["error"] = cancelled ? Value(nullptr) : Value(std::string(failure));
    if (Value& info = live["device_info"]; info.is_object()) {
      info["refreshing"] = false;
      // Without a cancellation, an error from the device-information read stays beside the
      // operation's own.
      if (cancelled) info["error"] = nullptr;
    }
  });
}

// Publishes the first complete picture of a session in one update, so readers don't see the
// "ready" phase with the previous file list. `device` and `error` are left as they were, unlike in
// publish_reconnected.
void RecorderService::publish_session_ready(std::string_view session_id, const Value& files, bool recording,
                                            const Value& storage) {
  const std::string now = core::now_rfc3339();
  update_and_publish([&](Value& live) {
    live["phase"] = "ready";
    live["bluetooth"] = "on";
    live["session_id"] = std::string(session_id);
    live["files"] = files;
    live["files_current"] = true;
    live["files_read_at"] = now;
    live["recording"] = recording;
    live["storage"] = storage;
    live["list_loading"] = false;
  });
}

// Besides the session and its files, this replaces the device, ends the reconnect with phase
// "ready" and clears the error. Storage is not passed in and keeps its value, null after
// publish_disconnected.
void RecorderService::publish_reconnected(const Value& candidate, std::string_view session_id, bool recording,
                                          const Value& files) {
  const std::string now = core::now_rfc3339();
  update_and_publish([&](Value& live) {
    live["phase"] = "ready";
    live["device"] = candidate;
    live["session_id"] = std::string(session_id);
    live["recording"] = recording;
    live["files"] = files;
    live["files_current"] = true;
    live["files_read_at"] = now;
    live["reconnect"] = Value{{"phase", "ready"}};
    live["error"] = nullptr;
  });
}

// Changes the phase alone; session id, device and files remain for whatever follows.
void RecorderService::publish_auth_required() {
  update_and_publish([](Value& live) { live["phase"] = "auth_required"; });
}

// The callback is later run by publish_disconnected with this same mutex held, so it must not call
// either setter itself. An empty function is accepted and means no callback.
void RecorderService::set_reconnect_reset(std::function<void()> reset) {
  std::lock_guard lock(reconnect_reset_mu_);
  reconnect_reset_ = std::move(reset);
}

void RecorderService::set_link_lost_reset(std::function<void()> reset) {
  std::lock_guard lock(reconnect_reset_mu_);
  link_lost_reset_ = std::move(reset);
}

// Takes the state down after a lost or closed link. What the old state decides or the journal
// records is read from a copy first, because the update at the end clears the phase and the
// session id. Device, files and `files_read_at` are deliberately absent from that update, so the
// last list stays visible.
void RecorderService::publish_disconnected(std::optional<std::string_view> error) {
  const Value before = live_state_copy();
  const Value error_value = error ? Value(std::string(*error)) : Value(nullptr);
  // Only a link that was up counts: a failed reconnect publishes this too and keeps its count.
  if (core::json::text_is(field_of(before, "phase"), "ready")) {
    std::lock_guard lock(reconnect_reset_mu_);
    if (reconnect_reset_) reconnect_reset_();
  }
  const Value& files = field_of(before, "files");
  // Journaled with the old session id. The count is that of the retained list: three files give 3,
  // and a `files` that is not an array gives 0.
  journal("connection_lost_list_retained",
          Value{{"device_id", field_of(field_of(before, "device"), "id")},
                {"error", error_value},
                {"item_count", files.is_array() ? files.size() : 0},
                {"retained", true},
                {"session_id", field_of(before, "session_id")}});
  clear_imported_identities();
  clear_linked_sources();
  {
    std::lock_guard lock(reconnect_reset_mu_);
    // Runs on each call, whatever the phase was, unlike the reconnect callback above, which needs
    // "ready".
    if (link_lost_reset_) link_lost_reset_();
  }
  // A pending deletion's owner does not outlive the session it was planned for; a confirmation
  // that runs releases its own owner when it ends, and resumes automatic sync then.
  if (!deletion_confirming_.load(std::memory_order_acquire)) {
    // Owners of another kind, and a deletion owner without a plan id, are left alone.
    if (auto owner = priority_owner_snapshot();
        owner && owner->kind == PriorityOwnerKind::Deletion && owner->deletion_plan_id) {
      sync::journal_manual_owner(*this, owner->owner_id);
    }
  }
  update_and_publish([&](Value& live) {
    live["phase"] = "disconnected";
    // The plan goes in the same update as the session id, so no reader sees a plan without its
    // session.
    live["deletion_plan"] = nullptr;
    live["session_id"] = nullptr;
    live["files_current"] = false;
    // Null stands for unknown: without a link, neither true nor false could be claimed.
    live["recording"] = nullptr;
    live["storage"] = nullptr;
    live["live_capture"] = nullptr;
    live["list_loading"] = false;
    live["error"] = error_value;
    // The last reading stays on show, marked offline; the next session reads it afresh.
    if (Value& info = live["device_info"]; info.is_object()) {
      info["online"] = false;
      info["refreshing"] = false;
    }
  });
}

// Puts a newline between entries, not after the last: "a" and "b" give "a\nb", and an empty list
// gives an empty text.
std::string joined_lines(const std::vector<std::string>& lines) {
  std::string joined;
  for (const auto& line : lines) joined += (joined.empty() ? "" : "\n") + line;
  return joined;
}

// With no problems it returns before the update, so an error already shown survives and the
// revision does not rise.
void RecorderService::publish_cleanup_errors(const std::vector<std::string>& problems) {
  if (problems.empty()) return;
  update_and_publish([joined = joined_lines(problems)](Value& live) { live["error"] = joined; });
}

void RecorderService::publish_cleanup_failure(std::string_view failure) {
  update_and_publish([text = "Recorder cleanup failed: " + std::string(failure)](Value& live) { live["error"] = text; });
}

// Empties the list along with the device, since nothing would tell whose files they are.
// Reconnecting is put to "paused"; phase and session id are not touched here.
void RecorderService::publish_device_forgotten() {
  update_and_publish([](Value& live) {
    live["device"] = nullptr;
    live["files"] = Value::array();
    live["files_read_at"] = nullptr;
    live["reconnect"] = Value{{"phase", "paused"}};
  });
}

void RecorderService::publish_recording_state(bool recording) {
  update_and_publish([&](Value& live) { live["recording"] = recording; });
}

// A live capture implies a running recording, so both are set in one update and cannot disagree.
void RecorderService::publish_live_capture(const Value& capture) {
  update_and_publish([&](Value& live) {
    live["recording"] = true;
    live["live_capture"] = capture;
  });
}

void RecorderService::publish_storage(const Value& storage) {
  update_and_publish([&](Value& live) { live["storage"] = storage; });
}

// Without a `recording` value only the storage changes, and the last known recording state stays.
void RecorderService::publish_storage_after_deletion(const Value& storage, std::optional<bool> recording) {
  update_and_publish([&](Value& live) {
    live["storage"] = storage;
    if (recording) live["recording"] = *recording;
  });
}

void RecorderService::publish_list_loading(bool loading) {
  update_and_publish([&](Value& live) { live["list_loading"] = loading; });
}

// Refreshes the list within a session: the phase, session id and storage stay, and the loading
// mark ends together with the new list's arrival.
void RecorderService::publish_automatic_file_list(const Value& files) {
  const std::string now = core::now_rfc3339();
  update_and_publish([&](Value& live) {
    live["files"] = files;
    live["files_current"] = true;
    live["files_read_at"] = now;
    live["list_loading"] = false;
  });
}

// Starts a new read over the old values, which stay on show meanwhile. `online` becomes true again
// here after publish_disconnected has set it to false.
void RecorderService::publish_device_info_refreshing() {
  update_and_publish([](Value& live) {
    Value& info = live["device_info"];
    if (!info.is_object()) return;
    info["online"] = true;
    info["refreshing"] = true;
    info["error"] = nullptr;
  });
}

// The three device-information updates write only into a `device_info` that is there: a read that
// outlives its recorder (another one chosen, the link lost) must not bring back a partial one.
void RecorderService::publish_device_info_attempts(std::string_view field, uint64_t attempts) {
  update_and_publish([&](Value& live) {
    Value& info = live["device_info"];
    if (!info.is_object()) return;
    // The first attempt creates the field's object, so a count can be there before any result. The
    // temporary string supplies the terminating zero that a string_view does not promise.
    child_object(info, std::string(field).c_str())["attempts"] = attempts;
  });
}

void RecorderService::publish_device_info_field(std::string_view field, Value entry) {
  update_and_publish([&](Value& live) {
    Value& info = live["device_info"];
    if (!info.is_object()) return;
    Value& slot = child_object(info, std::string(field).c_str());
    // The attempt count belongs to the read loop; the result keeps it.
    const Value attempts = field_of(slot, "attempts");
    // Replaces the whole slot, which is why the count was copied and not referred to. A slot with
    // attempts 2 ends as the new entry plus attempts 2, even if the entry brought its own count.
    // The entry must be an object or null for the key to be added.
    slot = std::move(entry);
    if (!attempts.is_null()) slot["attempts"] = attempts;
  });
}

// Closes the read begun by publish_device_info_refreshing; no error writes null and so clears an
// earlier one.
void RecorderService::publish_device_info_done(std::optional<std::string_view> error) {
  update_and_publish([&](Value& live) {
    Value& info = live["device_info"];
    if (!info.is_object()) return;
    info["refreshing"] = false;
    info["error"] = error ? Value(std::string(*error)) : Value(nullptr);
  });
}

// Puts the network name and password into the published state for the user to join with. They stay
// until an update erases them or replaces `wifi` whole, as opening, reading details and closing
// do.
void RecorderService::publish_hotspot_credentials(std::string_view session_id, std::string_view ssid,
                                                  std::string_view password) {
  update_and_publish([&](Value& live) {
    live["wifi"] = Value{{"message", kHotspotWaitingMessage},
                         {"owned", true},
                         {"password", std::string(password)},
                         {"phase", "waiting_for_network"},
                         {"session_id", std::string(session_id)},
                         {"ssid", std::string(ssid)}};
  });
}

// Changes two members and keeps the others, credentials included. Where no `wifi` object exists
// one is created, unlike in the read-failed and cleared updates.
void RecorderService::publish_hotspot_phase(std::string_view phase, std::string_view message) {
  update_and_publish([&](Value& live) {
    Value& wifi = child_object(live, "wifi");
    wifi["phase"] = std::string(phase);
    wifi["message"] = std::string(message);
  });
}

void RecorderService::publish_hotspot_read_failed(std::string_view session_id) {
  update_and_publish([&](Value& live) {
    Value& wifi = live["wifi"];
    // A failed read from an earlier session must not erase the credentials of the present one.
    if (!wifi.is_object() || !text_equals(field_of(wifi, "session_id"), session_id)) return;
    wifi.erase("ssid");
    wifi.erase("password");
    wifi["phase"] = "paused";
    wifi["message"] = kHotspotReadFailedMessage;
  });
}

// Leaves phase, message and session id, so the hotspot's progress stays visible without its
// credentials. Erasing a key that is not there does nothing, so a repeated call is harmless.
void RecorderService::publish_hotspot_credentials_cleared() {
  update_and_publish([](Value& live) {
    Value& wifi = live["wifi"];
    if (!wifi.is_object()) return;
    wifi.erase("ssid");
    wifi.erase("password");
  });
}

// Replacing the object whole removes old credentials while new ones are read; a stale password
// would not fit the current hotspot.
void RecorderService::publish_hotspot_reading_details(std::string_view session_id) {
  update_and_publish([&](Value& live) {
    live["wifi"] = Value{{"message", "Reading the recorder's current hotspot details\u2026"},
                         {"owned", true},
                         {"phase", "opening"},
                         {"session_id", std::string(session_id)}};
  });
}

void RecorderService::publish_hotspot_opening(std::string_view session_id) {
  update_and_publish([&](Value& live) {
    live["wifi"] = Value{{"owned", true}, {"phase", "opening"}, {"session_id", std::string(session_id)}};
  });
}

void RecorderService::publish_hotspot_ready() {
  update_and_publish([](Value& live) { child_object(live, "wifi")["phase"] = "ready"; });
}

void RecorderService::publish_hotspot_paused() {
  update_and_publish([](Value& live) { child_object(live, "wifi")["phase"] = "paused"; });
}

// The session id comes from the caller's earlier state, not from the live one. An error "timeout"
// gives "timeout. Return to your usual network…", phase "closure_unknown" and `owned` still true,
// because the hotspot may be open; without an error it is "closed" and no longer owned.
void RecorderService::publish_hotspot_closed(std::optional<std::string_view> error, const Value& before) {
  const Value session = field_of(field_of(before, "wifi"), "session_id");
  update_and_publish([&](Value& live) {
    live["wifi"] = Value{
        {"message", error ? std::string(*error) + ". Return to your usual network and close the recorder hotspot manually if needed."
                          : std::string("Recorder hotspot closed. Return to your usual network; Vesperlyn does not switch networks.")},
        {"owned", error.has_value()},
        {"phase", error ? "closure_unknown" : "closed"},
        {"session_id", session}};
  });
}

// Replaces the previous job whole, so its warning, paths and failure scope don't carry over. The
// id set here is the one update_job matches. An unknown size is null, not 0, which would read as
// an empty file.
void RecorderService::publish_job_started(std::string_view job_id, std::string_view request_id, const Value& request,
                                          std::string_view file_id, std::string_view name,
                                          std::optional<uint64_t> size) {
  update_and_publish([&](Value& live) {
    live["job"] = Value{{"duration_sec", nullptr},
                        {"error", nullptr},
                        {"file_id", std::string(file_id)},
                        {"id", std::string(job_id)},
                        {"name", std::string(name)},
                        {"original_path", nullptr},
                        {"path", nullptr},
                        {"phase", "preparing"},
                        {"received_bytes", 0},
                        {"request_id", std::string(request_id)},
                        {"session_id", field_of(request, "session_id")},
                        {"total_bytes", size ? Value(*size) : Value(nullptr)},
                        {"warning", nullptr}};
  });
}

// Ends the job as "canceled" when the flag is set or the error is either spelling of the word,
// otherwise as "failed": "timeout" with the flag at 1 is canceled, with no flag object failed. The
// error text is kept in both cases. No job id is compared, so it applies to whichever job is live.
void RecorderService::publish_job_failed(const CancelFlag& cancel, std::string_view error) {
  const bool flagged = cancel && cancel->load(std::memory_order_acquire) != 0;
  update_and_publish([&](Value& live) {
    Value& job = child_object(live, "job");
    job["phase"] = flagged || error == "cancelled" || error == "canceled" ? "canceled" : "failed";
    job["error"] = std::string(error);
  });
}

// Runs `change` only on the job with this id, so a late report for a replaced job is dropped. The
// reference handed over is valid only during the call.
void RecorderService::update_job(std::string_view job_id, const std::function<void(Value& job)>& change) {
  update_and_publish([&](Value& live) {
    Value& job = live["job"];
    if (job.is_object() && text_equals(field_of(job, "id"), job_id)) change(job);
  });
}

// Sets the scope along with the phase, so a failure from here on is put down to storage unless
// another scope is written.
void RecorderService::publish_job_verifying(std::string_view job_id) {
  update_job(job_id, [](Value& job) {
    job["phase"] = "verifying";
    job["failure_scope"] = "storage";
  });
}

// Last point at which a cancellation stops the job; false tells the caller not to save. Flag and
// phase are tested inside the update that writes "saving", and publish_job_cancel_requested no
// longer acts on that phase.
bool RecorderService::mark_job_saving(std::string_view job_id, const std::atomic<uint32_t>& cancel) {
  return update_and_publish([&](Value& live) {
    if (cancel.load(std::memory_order_acquire) != 0) return false;
    Value& job = live["job"];
    // A job that is gone or replaced is no cancellation, so the answer is true though no phase is
    // written.
    if (!job.is_object() || !text_equals(field_of(job, "id"), job_id)) return true;
    if (text_equals(field_of(job, "phase"), "canceling")) return false;
    job["phase"] = "saving";
    return true;
  });
}

void RecorderService::record_saved_copy(std::string_view job_id, const service::SavedCopy& copy) {
  update_job(job_id, [&](Value& job) {
    job["path"] = copy.path.string();
    job["original_path"] = copy.original_path ? Value(copy.original_path->string()) : Value(nullptr);
    const double seconds = copy.audio.duration_seconds;
    // JSON has no number for NaN or infinity, so such a duration becomes null; 12.5 stays 12.5.
    job["duration_sec"] = std::isfinite(seconds) ? Value(seconds) : Value(nullptr);
    job["sample_rate"] = copy.audio.sample_rate;
    job["channels"] = copy.audio.channels;
    job["codec"] = copy.audio.codec;
  });
}

// Stores one text, while publish_job_cleanup_warnings stores an array under the same key: "a" and
// "b" become "a\nb" here and two elements there. A reader of `warning` must take both forms.
void RecorderService::publish_processing_job_warning(std::string_view job_id, const std::vector<std::string>& warnings) {
  update_job(job_id, [joined = joined_lines(warnings)](Value& job) { job["warning"] = joined; });
}

void RecorderService::publish_job_cleanup_warnings(std::string_view job_id, const std::vector<std::string>& warnings) {
  Value texts = Value::array();
  for (const std::string& w : warnings) texts.push_back(w);
  // The array is moved out, which is fine as the change runs at most once; with another job live
  // it is not touched.
  update_job(job_id, [&texts](Value& job) { job["warning"] = std::move(texts); });
}

void RecorderService::publish_job_failure_scope(std::string_view job_id) {
  update_and_publish([&](Value& live) {
    Value& job = live["job"];
    if (!job.is_object() || !text_equals(field_of(job, "id"), job_id)) return;
    // Only a recording known to be running gives "transport"; false and null both give "file".
    job["failure_scope"] = core::json::is_true(core::json::member(live, "recording")) ? "transport" : "file";
  });
}

// Not tied to a job id: it writes to the live job, or creates an object holding just the warning
// when there is none.
void RecorderService::publish_job_warning(std::string_view warning) {
  update_and_publish([&](Value& live) { child_object(live, "job")["warning"] = std::string(warning); });
}

void RecorderService::publish_history_warning(std::string_view error) {
  update_and_publish([&](Value& live) {
    child_object(live, "job")["warning"] =
        "The file was saved, but recorder history could not be recorded: " + std::string(error);
  });
}

// Kept apart from `job`, so checking a source file does not disturb the job's own phase and byte
// counts.
void RecorderService::publish_integrity_check(std::string_view file_id, std::string_view name,
                                              std::optional<uint64_t> total_bytes) {
  update_and_publish([&](Value& live) {
    live["integrity_check"] = Value{{"file_id", std::string(file_id)},
                                    {"name", std::string(name)},
                                    {"phase", "verifying_source"},
                                    {"received_bytes", 0},
                                    {"total_bytes", total_bytes ? Value(*total_bytes) : Value(nullptr)}};
  });
}

void RecorderService::publish_integrity_check_result(bool answered, const std::atomic<uint32_t>& cancel,
                                                     const std::vector<std::string>& cleanup_problems) {
  const bool flagged = cancel.load(std::memory_order_acquire) != 0;
  update_and_publish([&](Value& live) {
    Value& check = child_object(live, "integrity_check");
    // An answer outranks a cancellation: answered with the flag set is still "completed". Without
    // an answer, flag 1 gives "canceled" and 0 gives "failed".
    check["phase"] = answered ? "completed" : flagged ? "canceled" : "failed";
    check["warning"] = cleanup_problems;
  });
}

// Also overwrites the total set at the job's start, which may have been null; publish_job_transfer
// changes the received count alone.
void RecorderService::publish_wifi_download_progress(uint64_t received_bytes, uint64_t total_bytes) {
  update_and_publish([&](Value& live) {
    Value& job = child_object(live, "job");
    job["received_bytes"] = received_bytes;
    job["total_bytes"] = total_bytes;
  });
}

void RecorderService::publish_job_transfer(uint64_t received_bytes) {
  update_and_publish([&](Value& live) { child_object(live, "job")["received_bytes"] = received_bytes; });
}

void RecorderService::publish_job_file() {
  update_and_publish([&](Value& live) { child_object(live, "job")["failure_scope"] = "file"; });
}

// Returns whether the job is the live one, not whether it was stopped: a "saving" or finished job
// gives true and is left as it is. A second request while "canceling" asks for the cancel again
// and keeps the phase.
bool RecorderService::publish_job_cancel_requested(std::string_view job_id) {
  return update_and_publish([&](Value& live) {
    Value& job = live["job"];
    if (!job.is_object() || !text_equals(field_of(job, "id"), job_id)) return false;
    const Value& phase = field_of(job, "phase");
    if (text_equals(phase, "downloading") || text_equals(phase, "preparing") || text_equals(phase, "verifying") ||
        text_equals(phase, "canceling")) {
      // `phase` refers into the job, so its last use has to come before the assignment below.
      request_operation_cancel();
      job["phase"] = "canceling";
    }
    return true;
  });
}

// The empty change still raises the revision, so the unchanged state is published again.
void RecorderService::republish_state() {
  update_and_publish([](Value&) {});
}

void RecorderService::publish_background_read_end() {
  // The flag falls before the state is published, so whoever reacts to `background_auto` being
  // false finds it already cleared.
  background_read_.store(false, std::memory_order_release);
  update_and_publish([](Value& live) { live["background_auto"] = false; });
  journal_event("background_read_end", Value{{"session_id", field_of(live_state_copy(), "session_id")}});
}

// management_error() tests for null and not for content, so even an empty text counts as an error.
void RecorderService::publish_management_error(std::string_view error) {
  update_and_publish([&](Value& live) {
    live["management_error"] = std::string(error);
  });
}

void RecorderService::publish_sync_activity(std::string_view state, std::string_view message) {
  // `at` in Unix milliseconds, as every reader of the activity takes it.
  Value activity = sync::sync_activity_value(state, std::string(message));
  // The activity was built before the update, so its time is that of the call, not of the
  // publishing.
  update_and_publish([&](Value& live) { live["sync_activity"] = std::move(activity); });
}

bool RecorderService::management_error() {
  auto guard = live_mu_.lock();
  // A state that cannot be read is no safer than one that failed to load.
  if (!guard) return true;
  // Reads the live state directly, without a copy, which is why the guard must still be held here.
  // An absent member reads as null and so as no error.
  return !field_of(live_, "management_error").is_null();
}

}  // namespace external_recorder

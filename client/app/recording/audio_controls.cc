// The user's changes of the capture sources while a recording runs ("audio-controls"), the
// reconnects that reuse the same path after a source failed, and the session checkpoint written
// after an interruption. Everything runs on the recorder worker's thread.
#include <fmt/format.h>

#include "core/journal.h"
#include "core/clock.h"
#include "core/uuid.h"
#include "recording/device_query.h"
#include "recording/recorder_worker.h"

namespace recording {

using namespace std::chrono_literals;

namespace {

// Applies to changes that aren't recoveries; advance_reconnects gives those started by a reconnect
// kReconnectLimit instead.
constexpr auto kUserChangeLimit = std::chrono::seconds(120);

// Slot 0 is the microphone and slot 1 the system audio. The same number indexes `slots_`, `lost_`,
// `resamplers_` and the two places of a device pair, so the numbering has to stay the same in all
// of them.
const char* source_name(int slot) { return slot == 0 ? "microphone" : "system"; }

using core::elapsed_ms;

// A device id as the library takes it: 1 to 1024 bytes, no NUL.
std::optional<std::string> device_text(const Value& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.empty() || s.size() > 1024 || s.find('\0') != std::string::npos) return std::nullopt;
  return s;
}

bool microphone_in_use(const Session& s) { return s.microphone != "off" && !s.microphone_muted; }

Controls controls_of(const Session& s) {
  return Controls{s.microphone, s.microphone_muted || s.microphone == "off", s.system_audio, s.output};
}

}  // namespace

// A list that isn't an array holds no device, so a snapshot without the wanted member reads as
// "not listed". Entries that aren't objects or have no text id are skipped.
bool device_list_contains(std::string_view id, const Value& list) {
  if (!list.is_array()) return false;
  for (const auto& d : list) {
    if (!d.is_object()) continue;
    auto it = d.find("id");
    if (it != d.end() && it->is_string() && it->get_ref<const std::string&>() == id) return true;
  }
  return false;
}

namespace {

// Returns a reference into `list`, or to a shared null value when nothing matches, so the result
// must not outlive the list. With several matches the first one wins.
const Value& first_with(const Value& list, std::string_view key, const Value& wanted) {
  static const Value none;
  if (!list.is_array()) return none;
  for (const auto& d : list)
    if (d.is_object() && core::json::member(d, key) == wanted) return d;
  return none;
}

Value listed_id(const Value& device) {
  const Value& id = core::json::member(device, "id");
  return id.is_null() ? Value(nullptr) : id;
}

}  // namespace

// Gives [microphone id, output id] as the devices that the choices lead to right now. A place is
// null when the source is off or its device isn't listed. With "default" chosen and "m1" marked as
// default, the first place is "m1"; once the system default moves to "m2" it becomes "m2", which
// is how a route change shows although the choice stays the same.
Value effective_device_pair(const Value& snapshot, const DeviceChoices& c) {
  Value microphone = nullptr;
  const Value& microphones = core::json::member(snapshot, "microphones");
  if (!c.microphone_muted && c.microphone != "off")
    microphone = c.microphone == "default" ? listed_id(first_with(microphones, "is_default", Value(true)))
                                           : listed_id(first_with(microphones, "id", Value(std::string(c.microphone))));
  Value output = nullptr;
  if (c.system_audio)
    output = c.output == "default" ? core::json::member(snapshot, "output_id")
                                   : listed_id(first_with(core::json::member(snapshot, "outputs"), "id",
                                                          Value(std::string(c.output))));
  return Value::array({std::move(microphone), std::move(output)});
}

// Without a device list both places are null, which here means unknown rather than off;
// note_route_change therefore checks `devices_` before it trusts a difference. Outside a session
// the preferences stand in for the choices, with the microphone taken as not muted.
Value RecorderWorker::current_device_pair() const {
  if (!devices_) return Value::array({nullptr, nullptr});
  if (session_)
    return effective_device_pair(*devices_, {session_->microphone, session_->microphone_muted, session_->system_audio,
                                             session_->output});
  const RecordingPreferences& p = deps_.preferences;
  return effective_device_pair(*devices_, {p.microphone, false, p.system_audio, p.output});
}

std::string audio_control_reason(std::string_view text) { return capture::classify_audio_control_error(text); }

// The waits follow the first, second and third failed attempt. Together with reconnect_allowed
// this gives 300 ms, 1000 ms and 2500 ms between four attempts; the fourth failure gives up.
std::chrono::milliseconds reconnect_delay(uint8_t attempts) {
  if (attempts <= 1) return 300ms;
  if (attempts == 2) return 1000ms;
  return 2500ms;
}

// The two named codes end the retries at once, whatever the count.
bool reconnect_allowed(std::string_view reason_code, uint8_t attempts) {
  return reason_code != "audio_control_permission" && reason_code != "audio_control_recovery_failed" && attempts <= 3;
}

// ---- integrity and checkpoints -----------------------------------------------------------

core::Status RecorderWorker::commit_integrity(const std::optional<std::string>& reason,
                                              const std::optional<integrity::Operation>& op,
                                              std::optional<Receipt>* stored) {
  if (!session_) return {};
  // The connection is opened on first use and kept for later commits. A failed open leaves
  // `integrity_` empty, so the next call tries again.
  if (!integrity_) {
    auto conn = integrity::open_connection(deps_.workspace_dir);
    if (!conn) return std::unexpected(conn.error());
    integrity_.emplace(std::move(*conn));
  }
  integrity::WriteRequest req;
  // An empty reason is passed on as no reason at all.
  if (reason && !reason->empty()) req.reason = *reason;
  req.operation = op;
  req.controls = controls_of(*session_);
  req.busy_timeout = integrity::kUpdateBusyTimeout;
  auto written = integrity::write_integrity(*integrity_, session_->id, req);
  if (!written) return std::unexpected(written.error());
  if (stored) *stored = std::move(*written);
  return {};
}

core::Status RecorderWorker::persist_session_checkpoint(std::string_view reason) {
  if (!session_) return {};
  // The first reason recorded for the recording names it: a confirmed output switch already gave
  // the session its reason. The integrity store keeps it for a recovery; the session is unchanged.
  if (interruption_reason_.empty())
    interruption_reason_ = session_->capture_integrity.empty() ? std::string(reason) : session_->capture_integrity;
  (void)integrity::write_fallback(deps_.workspace_dir, session_->id, interruption_reason_);
  auto committed = commit_integrity(interruption_reason_, std::nullopt);
  runtime_journal::record("recording.capture", "capture_integrity_committed",
                          {{"session_id", session_->id},
                           {"outcome", committed ? "ok" : "error"},
                           {"committed", committed.has_value()}});
  // Taken just before the write, so the session file states the samples written up to this
  // checkpoint.
  session_->samples = samples_written_;
  auto written = write_session_file(active_file(), *session_);
  if (!written)
    runtime_journal::record("recording.capture", "session_checkpoint_failed",
                            {{"session_id", session_->id}, {"checkpoint_persisted", false}});
  // The session file has been written by now even if the integrity store failed. When both fail,
  // the caller gets the store's error and the other is found only in the journal.
  if (!committed) return committed;
  return written;
}

// Marks the source and saves, but starts no reconnect. apply_audio_controls calls this in the
// middle of a change, and run_due_source_reconnect would enter apply_audio_controls again from
// there.
core::Status RecorderWorker::note_device_change(int slot) {
  if ((phase_ != "recording" && phase_ != "paused") || !session_) return {};
  note_route_change(true, slot);
  return persist_session_checkpoint("device_route_changed");
}

void RecorderWorker::note_route_change(bool from_event, int source) {
  // Without a device list (a query failed or is slow) no route is known to have changed: only the
  // source that reported it is marked, never one that still records.
  const bool known = devices_.has_value();
  const Value current = current_device_pair();
  for (int i = 0; i < 2; ++i) {
    // Each place is compared on its own: a stored ["m1","o1"] against a current ["m2","o1"] marks
    // only the microphone. A stored key that isn't a pair yet differs for both sources, provided a
    // device list is known.
    const bool differs = known && (!route_key_.is_array() || route_key_.size() != 2 ||
                                   !core::json::strict_equal(route_key_[size_t(i)], current[size_t(i)]));
    if (!differs && !(from_event && source == i)) continue;
    ReconnectSlot& s = slots_[size_t(i)];
    // A slot whose retries have begun keeps their waits: a route still changed is no news to it.
    if (!s.scheduled) s = ReconnectSlot{std::nullopt, true, false, 0};
    else if (differs && s.attempts == 0) s.due.reset();
  }
}

core::Status RecorderWorker::handle_device_route_change(bool from_event, int source) {
  if ((phase_ != "recording" && phase_ != "paused") || !session_) return {};
  note_route_change(from_event, source);
  // The checkpoint comes before the reconnect touches any device. If it can't be saved, the error
  // returns here and no reconnect is started.
  if (slots_[0].scheduled || slots_[1].scheduled) TRY(persist_session_checkpoint("device_route_changed"));
  if (auto gave_up = run_due_source_reconnect()) return core::fail(*gave_up);
  return {};
}

// Nothing is returned when the recording goes on, be it reconnected, waiting for a retry or
// without the lost source. Otherwise the recording is stopped and the text says whether it could
// also be saved. A last failure slot other than 1 is taken as the microphone.
std::optional<std::string> RecorderWorker::reconnect_changed_device() {
  auto handled = handle_device_route_change(true, capture::last_failure_slot() == 1 ? 1 : 0);
  if (handled) return std::nullopt;
  return fail_recording_after_recovery();
}

std::string RecorderWorker::fail_recording_after_recovery() {
  if (phase_ == "save_failed") return "device_recovery_save_failed";
  stop_with("device_recovery_failed", "capture_failed");
  // stop_with can itself end in "save_failed", so the phase is looked at again: the caller has to
  // learn that the audio wasn't saved, not just that the device was lost.
  if (phase_ == "save_failed") return "device_recovery_save_failed";
  publish_state();
  return "device_recovery_failed";
}

void RecorderWorker::settle_deferred_device_reply() {
  if (!deferred_devices_) return;
  core::Result<Value> answer = core::fail("");
  // The order of these cases matters. A session that ended or was replaced is answered first,
  // because the pending work tested further down would no longer concern the session that asked.
  if (!session_ || session_->id != deferred_devices_->session_id) {
    answer = core::fail(error_ == "device_recovery_failed" ? "device_recovery_failed" : "device_query_stale");
  } else if (phase_ == "save_failed") {
    answer = core::fail("device_recovery_save_failed");
  } else if (change_ || slots_[0].scheduled || slots_[1].scheduled) {
    // The replies stay held while a change or a retry is open; a later call settles them once the
    // outcome is known.
    return;
  } else {
    answer = deferred_devices_->snapshot;
  }
  // Moved out and cleared before sending, so that each held reply is answered once.
  DeferredDevicesReply held = std::move(*deferred_devices_);
  deferred_devices_.reset();
  for (auto& r : held.replies) (void)send_reply(r, answer);
}

// ---- one change ----------------------------------------------------------------------------

core::Result<Value> RecorderWorker::commit_source_change(const Session& updated, int slot) {
  // The capture worker may answer after the recording has ended or another has begun; the id keeps
  // an old change from being written into a new session.
  if (!session_ || session_->id != updated.id) return core::fail("The recording changed. Try again.");
  // `updated` is a copy from when the change began. Only the fields of the changed source are
  // taken from it, so whatever else the session has gained since then is kept.
  if (slot == 0) {
    session_->microphone = updated.microphone;
    session_->microphone_muted = updated.microphone_muted;
  } else {
    session_->system_audio = updated.system_audio;
    session_->output = updated.output;
  }
  const auto started = clock().mono_now();
  // A failure of the integrity store is journaled and the change still stands. A failure to write
  // the session file below stops the recording instead.
  auto committed = commit_integrity(session_->capture_integrity, std::nullopt);
  runtime_journal::record("recording.capture", "capture_integrity_committed",
                          {{"session_id", session_->id},
                           {"outcome", committed ? "ok" : "error"},
                           {"committed", committed.has_value()},
                           {"elapsed_ms", elapsed_ms(started, clock().mono_now())}});
  session_->samples = samples_written_;
  if (auto written = write_session_file(active_file(), *session_); !written) {
    stop_with("Could not save recording details: " + written.error().message, "write_failed");
    return core::fail("audio_control_recovery_failed");
  }
  // Runs only after the session file is saved. It drops the resampler's remainder from the old
  // device, the retries planned for this source and its mark as lost.
  resamplers_[size_t(slot)].clear();
  slots_[size_t(slot)] = {};
  lost_[size_t(slot)].reset();
  if (devices_) {
    // Only this source's place in the route key is renewed. Replacing the whole pair would hide a
    // route change of the other source that note_route_change hasn't seen yet.
    const Value fresh = current_device_pair();
    if (!route_key_.is_array() || route_key_.size() != 2) route_key_ = fresh;
    else route_key_[size_t(slot)] = fresh[size_t(slot)];
  }
  return session_->to_value();
}

core::Status RecorderWorker::check_source_availability(const Session& u, int slot, const Value& args) {
  // Muting the microphone or turning system audio off without naming a device needs no list, so
  // both still work after a failed device query.
  const bool needs_device = slot == 1 ? (u.system_audio || args.contains("output"))
                                      : (!u.microphone_muted || args.contains("microphone"));
  if (!needs_device) return {};
  if (!devices_) return core::fail(kDeviceQueryFailed);
  const Value& snap = *devices_;
  if (slot == 1) {
    if (u.output != "default") {
      if (core::json::member(snap, "output_selection_supported") != Value(true))
        return core::fail("Selecting an audio output is unavailable on this system.");
      if (!device_list_contains(u.output, core::json::member(snap, "outputs")))
        return core::fail("The selected audio output is unavailable.");
    }
    // Checked for the default output too, since support for capturing system audio doesn't depend
    // on which output is chosen.
    if (u.system_audio && core::json::member(snap, "system_audio_supported") != Value(true))
      return core::fail("System audio capture is unavailable on this system.");
    return {};
  }
  // "off" and "default" are choices rather than device ids, so they are not looked up in the list.
  if (u.microphone != "off" && u.microphone != "default" &&
      !device_list_contains(u.microphone, core::json::member(snap, "microphones")))
    return core::fail("The selected microphone is unavailable.");
  return {};
}

// There are three ways out. An error leaves `reply` unanswered with the caller. A change that
// needs no switch is committed and answered here. A change that waits for the capture worker
// returns success at once and takes `reply` into `change_`, to be answered by
// finish_source_change.
core::Status RecorderWorker::apply_audio_controls(const Value& args, std::optional<ReplySender>& reply, bool recovery,
                                                  uint8_t attempts, bool fallback) {
  const std::string operation_id = core::new_uuid_v4();
  // The slot is settled before the arguments are checked, so that journal lines can name a source
  // even for a rejected request. Arguments without a microphone key count as system audio.
  const bool names_microphone = args.is_object() && (args.contains("microphone") || args.contains("microphone_muted"));
  const int slot = names_microphone ? 0 : 1;
  Value requested = {{"operation_id", operation_id}, {"source", source_name(slot)}, {"recovery_attempted", recovery}};
  // The change's session, named in its journal lines even when an error stopped and saved it.
  const std::optional<std::string> session_id = session_ ? std::optional<std::string>(session_->id) : std::nullopt;
  if (session_id) requested["session_id"] = *session_id;
  runtime_journal::record("recording.capture", "audio_source_change_requested", requested);

  // The committed session as JSON, nothing while the capture worker switches, or the error.
  auto run = [&]() -> core::Result<std::optional<Value>> {
    // A pending output change holds back the user's changes but not a recovery.
    if (playback_ && !recovery) return core::fail("Wait for the system output change to finish.");
    if (change_) return core::fail("Wait for the current audio source change to finish.");
    if (phase_ != "recording" && phase_ != "paused") return core::fail("audio_control_stale");
    if (!session_) return core::fail("No current recording");
    const auto sid = core::json::as_string(core::json::member(args, "session_id"));
    if (!sid || *sid != session_->id) return core::fail("audio_control_stale");
    // The interruption is saved before the recovery changes anything, so a failed recovery still
    // leaves its reason on disk.
    if (recovery) TRY(persist_session_checkpoint("device_route_changed"));

    if (!args.is_object()) return core::fail("Invalid audio controls");
    for (const auto& [key, value] : args.items()) {
      if (key != "session_id" && key != "microphone" && key != "microphone_muted" && key != "system_audio" &&
          key != "output")
        return core::fail("Invalid audio controls");
    }
    const bool system_group = args.contains("system_audio") || args.contains("output");
    // Equal flags mean that both groups or neither were named: a request with only `session_id` is
    // refused just like one with `microphone` and `output` together.
    if (names_microphone == system_group) return core::fail("Change one audio source at a time.");
    // All edits go to a copy, so a rejection further down leaves the running session as it was.
    Session u = *session_;
    if (args.contains("microphone")) {
      auto mic = device_text(args["microphone"]);
      if (!mic) return core::fail("Invalid microphone");
      u.microphone = *mic;
    }
    if (args.contains("microphone_muted")) {
      if (!args["microphone_muted"].is_boolean()) return core::fail("Invalid microphone state");
      u.microphone_muted = args["microphone_muted"].get<bool>();
      // Unmuting a microphone that is "off" needs some device, so the default one is taken. If the
      // same request names "off" explicitly, that choice stands and the line below mutes it again.
      if (!u.microphone_muted && u.microphone == "off" && !args.contains("microphone")) u.microphone = "default";
    }
    if (u.microphone == "off") u.microphone_muted = true;
    if (args.contains("system_audio")) {
      if (!args["system_audio"].is_boolean()) return core::fail("Invalid system audio state");
      u.system_audio = args["system_audio"].get<bool>();
    }
    if (args.contains("output")) {
      auto out = device_text(args["output"]);
      if (!out) return core::fail("Invalid audio output");
      u.output = *out;
    }
    TRY(check_source_availability(u, slot, args));

    // Audio already waiting belongs to the old choice.
    if (auto failure = capture_tick()) {
      // A device change found while draining isn't fatal here: the source is marked for
      // reconnecting and the requested change goes on. Other failures stop the recording.
      if (*failure != "audio-device-changed") {
        const std::string text = *failure;
        stop_with(text, classify_capture_failure(text));
        return core::fail(text);
      }
      if (auto noted = note_device_change(capture::last_failure_slot() == 1 ? 1 : 0); !noted) {
        stop_with(noted.error().message, "write_failed");
        return std::unexpected(noted.error());
      }
    }
    if (!capture_) return core::fail(capture::kCaptureUnavailable);

    const bool wanted = slot == 0 ? microphone_in_use(u) : u.system_audio;
    if (wanted) {
      auto ticket = capture::request_source_change(*capture_, slot, slot == 0 ? u.microphone : u.output, true, recovery);
      if (!ticket) return std::unexpected(ticket.error());
      // Nothing is committed yet. The edited copy `u` waits in `change_` and enters the session
      // only when the worker reports success, so a failed switch needs no undo.
      change_ = PendingSourceChange{std::move(*ticket), operation_id, std::move(u), slot, recovery, attempts,
                                    fallback, clock().mono_now(), std::move(reply)};
      // Moving from an optional leaves it engaged, so it is reset by hand; otherwise the caller
      // would still see a reply to answer.
      reply.reset();
      publish_state();
      return std::optional<Value>();
    }
    // The device is released, not only its audio ignored; a later change starts it afresh.
    (void)capture::stop_source(*capture_, slot);
    // commit_source_change clears this too, but only once the session file has been saved.
    resamplers_[size_t(slot)].clear();
    Value committed = TRY(commit_source_change(u, slot));
    return std::optional<Value>(std::move(committed));
  };

  auto result = run();
  if (result && !*result) return {};  // answered when the capture worker has switched
  Value returned = {{"operation_id", operation_id},
                    {"source", source_name(slot)},
                    {"outcome", result ? "ok" : "error"},
                    {"committed", result.has_value()},
                    {"reason_code", result ? Value(nullptr) : Value(audio_control_reason(result.error().message))}};
  if (session_id) returned["session_id"] = *session_id;
  runtime_journal::record("recording.capture", "audio_source_change_returned", returned);
  if (!result) return std::unexpected(result.error());
  // Reached by a recovery that needed no switch, such as one for a muted microphone. Recoveries
  // that waited for the capture worker are journaled in finish_source_change.
  if (recovery && session_)
    runtime_journal::record("recording.capture", "capture_reconnect_returned",
                            {{"session_id", session_->id},
                             {"source", source_name(slot)},
                             {"outcome", "recovered"},
                             {"count", attempts},
                             {"fallback", fallback},
                             {"recovery_attempted", true}});
  publish_state();
  if (reply) (void)send_reply(*reply, std::move(**result));
  reply.reset();
  return {};
}

// Second half of a change that apply_audio_controls left pending. Only success or error of
// `answer` counts; the bool inside it isn't read. The new choice enters the session here, after
// the device has been switched.
void RecorderWorker::finish_source_change(PendingSourceChange done, core::Result<bool> answer) {
  core::Result<Value> result = core::fail("");
  if (answer) result = commit_source_change(done.updated, done.slot);
  else result = std::unexpected(answer.error());
  Value returned = {{"operation_id", done.operation_id},
                    {"source", source_name(done.slot)},
                    {"outcome", result ? "ok" : "error"},
                    {"committed", result.has_value()},
                    {"reason_code", result ? Value(nullptr) : Value(audio_control_reason(result.error().message))},
                    {"session_id", done.updated.id},
                    {"recovery_attempted", done.recovery},
                    {"elapsed_ms", elapsed_ms(done.started, clock().mono_now())}};
  runtime_journal::record("recording.capture", "audio_source_change_returned", returned);
  if (result && done.recovery)
    runtime_journal::record("recording.capture", "capture_reconnect_returned",
                            {{"session_id", done.updated.id},
                             {"source", source_name(done.slot)},
                             {"outcome", "recovered"},
                             {"count", done.attempts},
                             {"fallback", done.fallback},
                             {"recovery_attempted", true}});
  // Only a failed switch is retried. When the commit fails, either the recording was stopped for a
  // write error or the session is no longer the same, and another attempt could help neither.
  if (!answer && done.recovery)
    reconnect_failed(done.slot, result.error().message, done.attempts, done.fallback);
  publish_state();
  // The waiting caller gets the classified reason code, not the raw error text.
  if (done.reply) {
    if (result) (void)send_reply(*done.reply, std::move(*result));
    else (void)send_reply(*done.reply, core::fail(audio_control_reason(result.error().message)));
  }
}

// ---- reconnection ------------------------------------------------------------------------

std::optional<std::string> RecorderWorker::handle_reconnect_failure(int slot, const std::string& reason_code,
                                                                     uint8_t attempts, bool fallback) {
  // Returning nothing means the recording can go on, with a retry planned or with this source
  // switched off. A returned text means that the caller has to end the recording.
  ReconnectSlot& s = slots_[size_t(slot)];
  const char* source = source_name(slot);
  if ((phase_ != "recording" && phase_ != "paused") || !session_) {
    s = {};
    return reason_code;
  }
  if (reconnect_allowed(reason_code, attempts)) {
    const std::string current = slot == 0 ? session_->microphone : session_->output;
    const bool at_default = current == "default" || (slot == 0 && current == "off");
    // From the second failure on, a chosen device is given up for the default one. With microphone
    // "m1", attempt 1 fails and "m1" is tried again after 300 ms; attempt 2 fails and attempt 3
    // uses "default" after 1000 ms. Once set, the flag stays for the later attempts.
    const bool next_fallback = fallback || (attempts >= 2 && !at_default);
    s.due = clock().mono_now() + reconnect_delay(attempts);
    s.scheduled = true;
    s.fallback = next_fallback;
    s.attempts = attempts;
    // Asks for a fresh device list during the wait, so that the next attempt can see devices that
    // came or went. A query already running is left to finish.
    if (!query_) start_device_query(std::nullopt);
    runtime_journal::record("recording.capture", "capture_reconnect_returned",
                            {{"session_id", session_->id},
                             {"source", source},
                             {"outcome", "retry_scheduled"},
                             {"reason_code", reason_code},
                             {"count", attempts},
                             {"fallback", next_fallback},
                             {"recovery_attempted", true}});
    return std::nullopt;
  }
  // Give up on this source, but keep recording with the other one when it runs.
  const int other = 1 - slot;
  const bool other_in_use = other == 1 ? session_->system_audio : microphone_in_use(*session_);
  // The other source counts as running only if it isn't waiting for a reconnect itself; otherwise
  // the recording could go on with no source at all.
  if (other_in_use && !slots_[size_t(other)].scheduled && capture_) {
    Session off = *session_;
    if (slot == 0) off.microphone_muted = true;
    else off.system_audio = false;
    (void)capture::stop_source(*capture_, slot);
    resamplers_[size_t(slot)].clear();
    auto committed = commit_source_change(off, slot);
    if (!committed) return committed.error().message;
    // Its device is taken again once it is listed after having gone from the list.
    lost_[size_t(slot)] = LostSource{chosen_device_listed(slot)};
    runtime_journal::record("recording.capture", "capture_reconnect_returned",
                            {{"session_id", session_->id},
                             {"source", source},
                             {"outcome", "fallback"},
                             {"reason_code", reason_code},
                             {"count", attempts},
                             {"fallback", true},
                             {"recovery_attempted", true}});
    publish_state();
    return std::nullopt;
  }
  s = {};
  runtime_journal::record("recording.capture", "capture_reconnect_returned",
                          {{"session_id", session_->id},
                           {"source", source},
                           {"outcome", "failed"},
                           {"reason_code", reason_code},
                           {"count", attempts},
                           {"fallback", fallback},
                           {"recovery_attempted", true}});
  return reason_code;
}

// Used when the failure arrives later, through finish_source_change, where no caller is left to
// take the reason; giving up therefore ends the recording here.
void RecorderWorker::reconnect_failed(int slot, const std::string& text, uint8_t attempts, bool fallback) {
  if (handle_reconnect_failure(slot, audio_control_reason(text), attempts, fallback) && session_)
    (void)fail_recording_after_recovery();
}

std::optional<std::string> RecorderWorker::run_due_source_reconnect() {
  // One switch at a time: a due slot stays scheduled and is picked up by a later call once the
  // pending change is done.
  if (change_ || playback_ || (phase_ != "recording" && phase_ != "paused")) return std::nullopt;
  const auto now = clock().mono_now();
  auto due = [&](int i) {
    const ReconnectSlot& s = slots_[size_t(i)];
    return s.scheduled && (!s.due || *s.due <= now);
  };
  int slot = -1;
  // If both are due, the one with fewer attempts goes first, so a source that keeps failing can't
  // hold up the other. With 2 attempts for the microphone and 1 for system audio, system audio
  // goes; with equal counts the microphone does.
  if (due(0) && !(due(1) && slots_[1].attempts < slots_[0].attempts)) slot = 0;
  else if (due(1)) slot = 1;
  if (slot < 0 || !session_) return std::nullopt;
  ReconnectSlot& s = slots_[size_t(slot)];
  // Stops at 255, since a wrap to 0 would make the retries start over.
  const uint8_t attempts = s.attempts == 255 ? 255 : uint8_t(s.attempts + 1);
  // The default device takes over once the chosen one is no longer listed.
  bool fallback = s.fallback;
  // Without a device list the chosen device is kept, because nothing shows that it has gone. A
  // source that is off or muted needs no fallback.
  if (!fallback && devices_) {
    if (slot == 0 && microphone_in_use(*session_)) {
      const std::string& mic = session_->microphone;
      fallback = mic != "default" && !device_list_contains(mic, core::json::member(*devices_, "microphones"));
    } else if (slot == 1 && session_->system_audio) {
      const std::string& out = session_->output;
      fallback = out != "default" && !device_list_contains(out, core::json::member(*devices_, "outputs"));
    }
  }
  Value args = {{"session_id", session_->id}};
  // A lost source is switched on again with the device it had.
  const bool lost = lost_[size_t(slot)].has_value();
  if (slot == 0) {
    args["microphone"] = fallback && session_->microphone != "off" ? std::string("default") : session_->microphone;
    // Giving up on the microphone muted it in the session, so passing on the stored state would
    // leave it silent; a lost source is switched on explicitly. Otherwise a mute set by the user
    // is kept.
    args["microphone_muted"] = lost ? false : session_->microphone_muted;
  } else {
    args["output"] = fallback && session_->system_audio ? std::string("default") : session_->output;
    args["system_audio"] = lost ? true : session_->system_audio;
  }
  runtime_journal::record("recording.capture", "capture_reconnect_requested",
                          {{"session_id", session_->id}, {"source", source_name(slot)}, {"count", attempts},
                           {"fallback", fallback}});
  s.due.reset();
  // Unscheduled before the attempt, so that it can't be started twice while the worker switches. A
  // failure schedules it again in handle_reconnect_failure, and success clears the slot in
  // commit_source_change.
  s.scheduled = false;
  s.fallback = fallback;
  std::optional<ReplySender> no_reply;
  auto applied = apply_audio_controls(args, no_reply, true, attempts, fallback);
  // Success may also mean that the switch is still pending. Its failure then arrives through
  // finish_source_change with the same `attempts`, which is why the count travels with the change.
  if (applied) return std::nullopt;
  return handle_reconnect_failure(slot, audio_control_reason(applied.error().message), attempts, fallback);
}

// "default" counts as listed when some entry is marked as default, any other choice when its id is
// in the list. A microphone set to "off" has no device, and without a device list the answer is
// no.
bool RecorderWorker::chosen_device_listed(int slot) const {
  if (!devices_ || !session_) return false;
  const std::string& chosen = slot == 0 ? session_->microphone : session_->output;
  if (slot == 0 && chosen == "off") return false;
  const Value& list = core::json::member(*devices_, slot == 0 ? "microphones" : "outputs");
  if (chosen != "default") return device_list_contains(chosen, list);
  return !first_with(list, "is_default", Value(true)).is_null();
}

void RecorderWorker::rearm_lost_sources() {
  if (!session_ || !devices_) return;
  for (int slot = 0; slot < 2; ++slot) {
    auto& lost = lost_[size_t(slot)];
    if (!lost) continue;
    const bool listed = chosen_device_listed(slot);
    ReconnectSlot& s = slots_[size_t(slot)];
    // Rearms only when the device goes from not listed to listed. A source given up while its
    // device was still listed stays off until one list lacks the device and a later one has it
    // again; otherwise a broken device that never left would be retried without end.
    if (listed && !lost->listed && !s.scheduled) s = ReconnectSlot{std::nullopt, true, false, 0};
    lost->listed = listed;
  }
}

// Drives the reconnects forward one step per call without blocking. A pending change is dealt with
// first and ends the call, so a due retry starts at the earliest in the call after it.
void RecorderWorker::advance_reconnects() {
  if (change_) {
    // The answer is looked for before the time limit, so a switch that finished late but has
    // already reported still counts.
    auto answer = change_->ticket.reply.try_take();
    if (!answer) {
      const auto limit = change_->recovery ? std::chrono::nanoseconds(kReconnectLimit) : std::chrono::nanoseconds(kUserChangeLimit);
      if (clock().mono_now() - change_->started <= limit) return;
      uint8_t open = capture::kClaimOpen;
      // The claim settles who decides about the change. If the exchange fails, the claim is no
      // longer open, so the change can't be abandoned and a later call takes its answer. `open` is
      // a local copy because a failed exchange overwrites it.
      if (!change_->ticket.claim->compare_exchange_strong(open, capture::kClaimAbandoned)) return;
      answer = core::Result<bool>(core::fail("audio_control_timeout"));
    }
    // Taken out of `change_` before it is finished, so finish_source_change runs with no change
    // pending.
    PendingSourceChange done = std::move(*change_);
    change_.reset();
    // A closed reply channel means no answer can come any more; it gets the text for a capture
    // worker that stopped responding, and that text is what gets classified.
    if (!*answer && answer->error().reason_code == "reply_channel_closed")
      answer = core::Result<bool>(core::fail(capture::kCaptureStoppedResponding));
    finish_source_change(std::move(done), std::move(*answer));
    return;
  }
  if (!capture_) return;
  // Comes before the due check, so a device that has just reappeared is tried in this same call.
  rearm_lost_sources();
  if (run_due_source_reconnect() && session_) (void)fail_recording_after_recovery();
}

}  // namespace recording

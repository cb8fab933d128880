// A switch of the system's default output while a recording runs ("playback-output"): one at a
// time, against the current device snapshot, its progress kept in the recording's integrity
// record, the switch itself on "vesperlyn-playback-output" within a 5 s window. The worker polls
// the outcome every turn and never waits for it.
#include <thread>

#include "capture_callbacks/capture_callbacks.h"
#include "core/clock.h"
#include "core/journal.h"
#include "core/thread_names.h"
#include "core/uuid.h"
#include "recording/recorder_worker.h"
#include "workspace_database/load_record.h"
#include "workspace/workspace.h"
#include "workspace_database/writer.h"

namespace recording {

namespace {

using core::elapsed_ms;

// The cast drops fractions, so with the five-second window 4.9 s counts as 4 and is inside, while
// exactly 5.0 s is outside.
bool within_window(core::Clock::MonoTime from, core::Clock::MonoTime to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from) < kPlaybackWindow;
}

// The session's integrity reason for a stored receipt.
std::string integrity_of(const Receipt& r) {
  // A reason already stored in the receipt wins over one derived from its outcome. Outcomes such
  // as "rejected", "unchanged" or "prepared" with no stored reason give an empty string, which
  // means there is nothing to report.
  if (!r.reason.empty()) return r.reason;
  if (r.outcome == "confirmed") return "playback_route_change";
  if (r.outcome == "pending" || r.outcome == "unconfirmed") return "playback_change_unconfirmed";
  return {};
}

// "unchanged" is told to the front end as "confirmed", since the wanted output is in use either
// way. The integrity record and the journal keep the distinction.
std::string reply_outcome(const std::string& o) { return o == "unchanged" ? std::string("confirmed") : o; }

// Everything the detached thread needs, moved into it so that it never touches the worker's own
// members. The workspace and clock are borrowed pointers and must outlive the thread; the cancel
// flag is shared with the worker, and the outcome goes back through the one-shot sender.
struct ChangeThread {
  workspace::Workspace* workspace = nullptr;
  const core::Clock* clock = nullptr;
  std::string session_id;
  std::string operation_id;
  std::string target;
  core::Clock::MonoTime started;
  std::shared_ptr<std::atomic<bool>> cancel;
  core::OneShotSender<PlaybackOutcome> out;
};

// Returns an empty string once "pending" is in the integrity record, otherwise "rejected". The
// status starts as a failure, so a missing workspace, a busy writer and a poisoned writer all end
// as "rejected" without a branch of their own. The writer lock is released when the if block ends,
// so the switch itself runs without it.
std::string commit_pending(const ChangeThread& t) {
  core::Status committed = core::fail(integrity::kIntegrityUnavailable);
  if (t.workspace) {
    // Never waits: a busy writer means the switch is not attempted.
    if (auto locked = workspace_database::try_lock_writer(t.workspace->writer()); locked && !locked->poisoned) {
      integrity::WriteRequest req;
      req.operation = integrity::Operation{t.operation_id, "pending"};
      auto written = integrity::write_integrity(locked->guard.connection(), t.session_id, req);
      if (!written) committed = std::unexpected(written.error());
      else committed = {};
    }
  }
  runtime_journal::record("recording.capture", "capture_integrity_committed",
                          {{"session_id", t.session_id},
                           {"operation_id", t.operation_id},
                           {"outcome", committed ? "pending" : "error"},
                           {"committed", committed.has_value()}});
  return committed ? std::string() : std::string("rejected");
}

// Runs the switch and reports back once. "pending" is committed before the output is touched, so
// if the program dies during the switch the record still says that one was under way.
void run_change_thread(ChangeThread t) {
  core::set_current_thread_name("vesperlyn-playback-output");
  const core::Clock& clock = *t.clock;
  // The starting value covers each path on which the switch is never tried: cancelled, past the
  // window, or no "pending" record.
  std::string outcome = "rejected";
  try {
    if (!t.cancel->load(std::memory_order_acquire) && within_window(t.started, clock.mono_now())) {
      if (std::string refused = commit_pending(t); refused.empty())
        outcome = set_playback_output(t.target, *t.cancel, t.started, clock);
    }
  } catch (const std::exception&) {
    // An exception may come from the middle of the switch, so the output can no longer be assumed
    // untouched; "rejected" would claim too much.
    outcome = "unconfirmed";
  }
  // The finishing instant is taken here, not when the worker polls, so that the worker can tell an
  // answer finished after the deadline.
  if (!t.out.receiver_gone()) t.out.send(PlaybackOutcome{outcome, clock.mono_now()});
}

}  // namespace

// True for the two outcomes that mean the output was not switched. An empty outcome, "pending",
// "confirmed" and "unconfirmed" all give false.
bool output_left_unchanged(std::string_view outcome) { return outcome == "unchanged" || outcome == "rejected"; }

// Writes the state to the integrity record, then to the session, then to the session file. If the
// record can't be committed, the session keeps its old values. If only the file write fails, an
// error is returned although the record is already committed. Without a session it does nothing
// and succeeds.
core::Status RecorderWorker::persist_playback_change(const std::string& operation_id, const std::string& state) {
  if (!session_) return {};
  std::optional<Receipt> stored;
  auto committed = commit_integrity(session_->capture_integrity, integrity::Operation{operation_id, state}, &stored);
  runtime_journal::record("recording.capture", "capture_integrity_committed",
                          {{"session_id", session_->id},
                           {"operation_id", operation_id},
                           {"outcome", committed ? state : std::string("error")},
                           {"committed", committed.has_value()}});
  if (!committed) return committed;
  // The receipt says what was really stored, so its outcome goes before the state asked for.
  const std::string outcome = stored ? stored->outcome : state;
  session_->playback_change_pending = outcome == "pending";
  // While the outcome is "pending" the session keeps its earlier reason. Afterwards the receipt
  // decides: "confirmed" without a reason becomes "playback_route_change", and "rejected" without
  // one clears the field.
  if (outcome != "pending" && stored) session_->capture_integrity = integrity_of(*stored);
  session_->samples = samples_written_;
  if (auto written = write_session_file(active_file(), *session_); !written) {
    runtime_journal::record("recording.capture", "session_checkpoint_failed",
                            {{"session_id", session_->id}, {"checkpoint_persisted", false}});
    return written;
  }
  return {};
}

// Returns an error text, or nullopt once the switch is under way. On an error the reply is left
// with the caller to answer; on success it has moved into the pending change. The checks come
// before the first write, so a refused request leaves no trace in the record.
std::optional<std::string> RecorderWorker::start_playback_output_change(const Value& args,
                                                                        std::optional<ReplySender>& reply) {
  // One switch at a time, and none while an audio change is in progress or a slot is scheduled. An
  // earlier unconfirmed switch blocks new ones for as long as its flag is set.
  if (playback_ || playback_unconfirmed_ || change_ || slots_[0].scheduled || slots_[1].scheduled)
    return std::string(integrity::kPlaybackBusy);
  if (!args.is_object()) return std::string("playback_output_invalid");
  // An unknown key refuses the whole request instead of being ignored.
  for (const auto& [key, value] : args.items())
    if (key != "session_id" && key != "output_id") return std::string("playback_output_invalid");
  const auto sid = core::json::as_string(core::json::member(args, "session_id"));
  if (!session_ || (phase_ != "recording" && phase_ != "paused") || !sid || *sid != session_->id)
    return std::string(integrity::kPlaybackStale);
  const Value& target_value = core::json::member(args, "output_id");
  if (!target_value.is_string()) return std::string("playback_output_invalid");
  const std::string target = target_value.get<std::string>();
  // An id of 1024 bytes passes and one of 1025 does not. An embedded NUL would cut the id short
  // wherever it is read as a C string.
  if (target.empty() || target.size() > 1024 || target.find('\0') != std::string::npos)
    return std::string("playback_output_invalid");
  // The target must be in the device list, and the list must carry the current generation. A list
  // older than the last device change is refused even if it names the target.
  if (!devices_ || !core::json::member(*devices_, "outputs").is_array() ||
      !device_list_contains(target, core::json::member(*devices_, "outputs")) ||
      devices_generation_ != device_generation_)
    return std::string("playback_output_unavailable");
  if (core::json::member(*devices_, "playback_output_selection_supported") != Value(true))
    return std::string("playback_output_unsupported");

  // Kept as the state the switch was judged against: the finish reads its capabilities, and falls
  // back on it if the worker has no device list by then.
  Value snapshot = *devices_;
  const std::string operation_id = core::new_uuid_v4();
  // A failure can come after the record was committed, when the session file could not be written.
  // "rejected" is therefore tried as well, so that "prepared" does not stay behind; the first
  // error is the one returned.
  if (auto prepared = persist_playback_change(operation_id, "prepared"); !prepared) {
    (void)persist_playback_change(operation_id, "rejected");
    return prepared.error().message;
  }
  const std::string previous = session_->capture_integrity;
  ++device_generation_;  // every snapshot taken before the switch is stale now
  auto [sender, receiver] = core::make_oneshot<PlaybackOutcome>();
  const auto started = clock().mono_now();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  ChangeThread body{deps_.workspace, clock_, session_->id, operation_id, target, started, cancel, std::move(sender)};
  try {
    // Detached, because the worker must not wait for it. From here the two share only the one-shot
    // channel and the cancel flag. Thread creation can fail with a system_error, and then the
    // prepared change is closed as "rejected".
    std::thread(run_change_thread, std::move(body)).detach();
  } catch (const std::system_error&) {
    if (auto rejected = persist_playback_change(operation_id, "rejected"); !rejected) return rejected.error().message;
    return std::string("playback_output_unavailable");
  }
  runtime_journal::record("recording.capture", "playback_output_change_started",
                          {{"session_id", session_->id}, {"operation_id", operation_id}});
  playback_ = PlaybackOutputChange{std::move(receiver), std::move(reply), operation_id, session_->id, previous,
                                   target, started, std::move(snapshot), std::move(cancel), false, std::nullopt};
  // A moved-from optional still holds a value, so the reset is what shows the caller that the
  // reply is no longer its to send.
  reply.reset();
  publish_state();
  return std::nullopt;
}

// Called each turn. Inside the window it waits or finishes normally; on the first turn past it the
// recording is stopped and the front end answered; on later turns it just waits for the thread's
// answer to record it.
void RecorderWorker::poll_playback_output_change() {
  if (!playback_) return;
  PlaybackOutputChange& c = *playback_;
  const auto now = clock().mono_now();
  // A message, or the thread gone without one ("unconfirmed", no finished instant).
  std::optional<PlaybackOutcome> message = c.arrived;
  bool gone = false;
  if (!message) {
    // The outer optional is empty while nothing has come; an empty inner one means the sender went
    // away without an answer.
    if (auto m = c.result.try_take()) {
      if (*m) message = std::move(**m);
      else gone = true;
    }
  }
  const bool arrived = message.has_value() || gone;
  // Either clock reading can make it late. An answer finished at 4.2 s but polled at 5.1 s is late
  // by the first test. Since now is read before the channel, a poll at 4.99 s can pick up an
  // answer finished at 5.01 s, which the second test catches.
  const bool late = !within_window(c.started, now) || (message && !within_window(c.started, message->finished));
  if (!late) {
    if (!arrived) return;
    // The change is moved out because the finish resets playback_ first. The reference c is dead
    // after this call, so return at once.
    finish_playback_change(std::move(*playback_), message);
    return;
  }
  if (c.timed_out) {
    if (!arrived) return;
    finish_playback_change(std::move(*playback_), message);
    return;
  }
  // The deadline, once per change: the front end gets its answer now.
  c.timed_out = true;
  c.cancel->store(true, std::memory_order_release);
  // Taking the reply out of the change ensures one answer: the later finish finds none to send.
  std::optional<ReplySender> reply = std::move(c.reply);
  c.reply.reset();
  runtime_journal::record("recording.capture", "playback_output_change_timeout",
                          {{"session_id", c.session_id},
                           {"operation_id", c.operation_id},
                           {"outcome", "timeout"},
                           {"elapsed_ms", elapsed_ms(c.started, now)}});
  const std::string outcome = message ? message->outcome : std::string(gone ? "unconfirmed" : "");
  std::optional<std::string> persist_error;
  // Recorded before the stop, because persist_playback_change does nothing once the session is
  // gone.
  if (message && output_left_unchanged(outcome)) {
    if (auto p = persist_playback_change(c.operation_id, outcome); !p) persist_error = p.error().message;
  }
  std::optional<std::string> stop_error;
  std::optional<std::string> stop_integrity;
  // An earlier stop already failed to save, so its error is reported and no second stop is tried.
  if (phase_ == "save_failed") {
    stop_error = error_;
  } else if (session_) {
    const std::string text(kPlaybackLateText);
    error_ = text;
    automatic_stop_reason_ = "playback_route_change";
    auto memo = stop_recording();
    if (!memo) stop_error = memo.error().message;
    else {
      // Set again after the stop so that the late text stands, whatever the stop did to error_.
      if (phase_ == "idle") error_ = text;
      const Value& rec = core::json::member(*memo, "recording");
      if (auto ci = core::json::as_string(core::json::member(rec, "capture_integrity"))) stop_integrity = std::string(*ci);
    }
  }
  if (reply) {
    if (stop_error) (void)send_reply(*reply, core::fail(*stop_error));
    else if (persist_error) (void)send_reply(*reply, core::fail(*persist_error));
    else {
      // The saved memo's own reason comes first, then the one from before the switch. With
      // neither, a known untouched output gives an empty reason and anything else
      // "playback_change_unconfirmed".
      std::string integrity = stop_integrity                      ? *stop_integrity
                              : !c.previous_integrity.empty()     ? c.previous_integrity
                              : message && output_left_unchanged(outcome) ? std::string()
                                                                  : std::string("playback_change_unconfirmed");
      (void)send_reply(*reply, Value{{"outcome", arrived ? reply_outcome(outcome) : std::string("pending")},
                                     {"deadline_exceeded", true},
                                     {"capture", "stopped"},
                                     {"capture_integrity", integrity}});
    }
  }
  publish_state();
  if (!arrived) return;  // the late answer is finished by a later turn
  finish_playback_change(std::move(*playback_), message);
}

// Capture counts as active only if the change's own recording is still recording or paused;
// "reconnecting" means an audio change is in progress, such as the one a confirmed switch sets
// off.
Value RecorderWorker::playback_reply(const PlaybackOutputChange& change, const std::string& outcome,
                                     const std::string& integrity) const {
  const bool active = session_ && session_->id == change.session_id && (phase_ == "recording" || phase_ == "paused");
  return Value{{"outcome", reply_outcome(outcome)},
               {"capture", active ? (change_ ? "reconnecting" : "active") : "stopped"},
               {"capture_integrity", integrity}};
}

// Closes the change: updates the device list, records the outcome, then stops the recording or
// lets it go on, and answers last. The change is taken by value, so clearing playback_ does not
// destroy it.
void RecorderWorker::finish_playback_change(PlaybackOutputChange change, std::optional<PlaybackOutcome> message) {
  playback_.reset();
  // Lists taken while the switch ran may show either output, so they become stale. With a known
  // target the list is corrected below and marked current again; otherwise a fresh one is needed.
  ++device_generation_;
  const auto now = clock().mono_now();
  const std::string outcome = message ? message->outcome : std::string("unconfirmed");
  if (outcome == "confirmed" || outcome == "unchanged") {
    if (!devices_) devices_ = change.snapshot;
    Value& snap = *devices_;
    if (snap.is_object()) {
      snap["output_id"] = change.target;
      if (snap.contains("outputs") && snap["outputs"].is_array())
        for (auto& o : snap["outputs"])
          if (o.is_object()) o["is_default"] = core::json::member(o, "id") == Value(change.target);
    }
    devices_generation_ = device_generation_;
  } else if (outcome == "unconfirmed") {
    playback_unconfirmed_ = true;
  }
  runtime_journal::record("recording.capture", "playback_output_change_finished",
                          {{"session_id", change.session_id},
                           {"operation_id", change.operation_id},
                           {"outcome", outcome},
                           {"elapsed_ms", elapsed_ms(change.started, now)},
                           {"duration_ms", message ? Value(elapsed_ms(change.started, message->finished)) : Value(nullptr)}});
  // Does nothing when the reply was already sent at the deadline.
  auto answer = [&](core::Result<Value> a) {
    if (change.reply) (void)send_reply(*change.reply, std::move(a));
    change.reply.reset();
  };

  // The recording ended first (or the deadline stopped it): the outcome goes to its saved record.
  if (!session_ || change.timed_out) {
    auto late = [&]() -> core::Status {
      if (!deps_.workspace) return core::fail(integrity::kIntegrityUnavailable);
      // Unlike the switch thread, this waits for the writer, since the outcome would otherwise be
      // lost. The write goes by the change's session id because that session may be gone.
      auto writer = TRY(workspace_database::lock_writer_checked(deps_.workspace->writer()));
      integrity::WriteRequest req;
      req.operation = integrity::Operation{change.operation_id, outcome};
      Receipt stored = TRY(integrity::write_integrity(writer.connection(), change.session_id, req));
      // The same recording can still be open here, for example when its save failed, so its
      // session file is brought into line too.
      if (session_ && session_->id == change.session_id) {
        session_->capture_integrity = integrity_of(stored);
        session_->playback_change_pending = stored.outcome == "pending";
        session_->samples = samples_written_;
        TRY(write_session_file(active_file(), *session_));
      }
      // A memo that already exists is sent out again with the new integrity, so the front end does
      // not keep the old one.
      if (auto memo = workspace::load_record(writer.connection(), "memo", change.session_id); memo && memo->is_object()) {
        (void)integrity::attach_integrity(writer.connection(), *memo);
        if (deps_.emit) (void)deps_.emit("recording-saved", *memo);
      }
      runtime_journal::record("recording.capture", "capture_integrity_committed",
                              {{"session_id", change.session_id},
                               {"operation_id", change.operation_id},
                               {"outcome", outcome},
                               {"committed", true}});
      return {};
    }();
    if (!late) {
      error_ = late.error().message;
      publish_state();
      answer(std::unexpected(late.error()));
      return;
    }
    // A timed-out change ends here. If the recording merely ended first, the code goes on to
    // answer: a confirmed switch then replies "stopped" with "playback_route_change".
    if (change.timed_out) {
      publish_state();
      return;
    }
  }

  std::optional<std::string> reason;
  if (outcome == "confirmed") reason = "playback_route_change";
  else if (outcome == "unconfirmed") reason = "playback_change_unconfirmed";
  std::optional<std::string> stop_error;
  auto stop_for = [&](const std::string& text) {
    error_ = text;
    automatic_stop_reason_ = "playback_route_change";
    auto stopped = stop_recording();
    if (!stopped) stop_error = stopped.error().message;
    else if (phase_ == "idle") error_ = text;
  };
  // A recording whose integrity can't be written is not continued. The reply is an error even if
  // the stop succeeds.
  if (auto persisted = persist_playback_change(change.operation_id, outcome); !persisted) {
    stop_for(persisted.error().message);
    answer(core::fail(stop_error ? *stop_error : persisted.error().message));
    publish_state();
    return;
  }
  if (outcome == "unconfirmed" && session_) {
    stop_for(std::string(kPlaybackUnconfirmedText));
  } else if (outcome == "confirmed" && session_ && session_->id == change.session_id) {
    // System audio follows the new output, as a recovery.
    const bool follows = core::json::member(change.snapshot, "output_selection_supported") == Value(true);
    // Where system audio can't be tied to a chosen output, it follows "default", which is now the
    // new one.
    Value args = {{"session_id", session_->id},
                  {"output", follows ? change.target : std::string("default")},
                  {"system_audio", session_->system_audio}};
    std::optional<ReplySender> none;
    if (auto applied = apply_audio_controls(args, none, true, 0, false); !applied) stop_for(applied.error().message);
  }
  publish_state();
  // Errors go before the outcome: first a failed stop, then a save that failed, and only then the
  // normal reply.
  if (stop_error) return answer(core::fail(*stop_error));
  if (phase_ == "save_failed") return answer(core::fail(error_));
  std::string integrity;
  // The live session has the reason just persisted. Without it the outcome's own reason is used,
  // then the one from before the switch.
  if (session_ && session_->id == change.session_id) integrity = session_->capture_integrity;
  else if (reason) integrity = *reason;
  else integrity = change.previous_integrity;
  answer(playback_reply(change, outcome, integrity));
}

}  // namespace recording

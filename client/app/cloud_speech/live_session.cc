/*
 * Runs one live transcription: audio commands go out over the wire, the service's messages come
 * back, and partial transcripts are published until the service closes and the whole result can be
 * proven. LiveSessionRun::run() is the only loop; each pass renews the timeouts, checks
 * cancellation and permission, sends a few commands, takes in messages and publishes. After Stop
 * it sends "CloseStream" and only drains messages. A close leads to finish(), which accepts the
 * transcript only if the acknowledged intervals, the terminal metadata and the hash of the saved
 * recording agree. Errors end the session, and what was published before them stays.
 */
#include "cloud_speech/live_session.h"

#include <cmath>
#include <map>
#include <utility>

#include "cloud_ai/config.h"
#include "cloud_ai/selections.h"
#include "cloud_asr/live_rules.h"
#include "cloud_speech/listen.h"
#include "cloud_speech/runs.h"
#include "cloud_speech/timing.h"
#include "core/digest.h"
#include "transcript_timing/media_hash.h"

namespace cloud_asr {

using core::json::member;
using namespace std::chrono_literals;

void release_session_lock(LiveCompletion& completion, const core::Clock& clock) {
  std::lock_guard lock(completion.mu);
  // The first call fixes the deadline at 20 s from then; later calls do not extend it.
  if (!completion.deadline) completion.deadline = clock.mono_now() + 20s;
}

// Three outcomes: no value while no deadline is armed, a time above zero while it runs, and an
// error from the deadline on.
core::Result<std::optional<std::chrono::nanoseconds>> stop_deadline_remaining(LiveCompletion& completion,
                                                                              const core::Clock& clock) {
  std::optional<core::Clock::MonoTime> deadline;
  {
    std::lock_guard lock(completion.mu);
    deadline = completion.deadline;
  }
  if (!deadline) return std::optional<std::chrono::nanoseconds>();
  const auto now = clock.mono_now();
  if (now >= *deadline) return core::fail(std::string(kStopDeadlinePassed));
  return std::optional<std::chrono::nanoseconds>(*deadline - now);
}

// Caps both waits by the time left, so no single wire call outlasts the deadline. With 2 s left
// the write gets 2 s and the read keeps 100 ms; with 40 ms left both get 40 ms.
StreamTimeouts stream_timeouts_for(std::optional<std::chrono::nanoseconds> left) {
  StreamTimeouts t{5s, 100ms};
  if (left && *left < t.write) t.write = *left;
  if (left && *left <= t.read) t.read = *left;
  return t;
}

namespace {

constexpr std::string_view kLiveInvalidSamples = "Captured audio contains invalid samples";
constexpr std::string_view kLiveTransmissionFailed = "Live audio transmission failed; recording continues locally";
constexpr std::string_view kLiveConnectionEnded =
    "Live audio connection ended unexpectedly; partial transcription and local audio were retained";
constexpr std::string_view kLiveInvalidEvent = "Invalid live audio service event";
constexpr std::string_view kLiveBeyondCoverage = "Live response exceeds submitted audio coverage";
constexpr std::string_view kLiveTextWithoutWords = "Live text omitted required speaker/timing metadata";
constexpr std::string_view kLiveWordsOutside = "Word times fall outside their response window";
constexpr std::string_view kLiveRevised = "The service revised finalized audio inconsistently";
constexpr std::string_view kLiveOverlap = "Final live transcript intervals overlap unexpectedly";
constexpr std::string_view kLiveBounded = "Live transcript exceeded the bounded context; local audio was retained";
constexpr std::string_view kLiveServiceError = "The live audio service reported a failure; captured audio was retained";
constexpr size_t kLiveFinalTextLimit = 8'388'608;
constexpr size_t kLiveFinalSegmentLimit = 100'000;
// Bounds the messages taken in one pass, so a flood of them cannot keep the loop from its
// cancellation, permission and deadline checks.
constexpr int kLiveMessagesPerPass = 64;

double live_number_or_zero(const Value& v) { return v.is_number() ? v.get<double>() : 0.0; }

bool blank_text(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// Holds the state of one session, used from the loop in run() alone. It listens until a Stop
// command, then drains until the service closes; there is no way back to listening.
class LiveSessionRun {
 public:
  // The input and its clock are kept by reference and must outlive this object; the run and the
  // wire are owned.
  LiveSessionRun(const LiveSessionInput& in, CloudAudioRunContext run, std::unique_ptr<LiveWire> wire)
      : in_(in), clock_(*in.clock), run_(std::move(run)), wire_(std::move(wire)) {
    target_ = cloud_ai::clone_resolved_model(in.destination);
    last_keepalive_ = last_publication_ = clock_.mono_now();
  }

  core::Status run() {
    for (;;) {
      TRY(bound());
      if (in_.cancelled != nullptr && in_.cancelled->load()) return core::fail(std::string(kLiveCancelledCharges));
      {
        // The guard ends with this block, so the writer lock is not held during the sends and
        // reads of the rest of the pass.
        auto guard = TRY(workspace_database::lock_writer_checked(*in_.writer));
        TRY(check_send_permission(run_, guard.connection()));
      }
      // More audio waiting: take what the service sent without waiting for it.
      const bool backlog = listening_ ? TRY(take_commands()) : false;
      // Sending commands may have used up time, so the timeouts are cut to what is left before
      // reading.
      TRY(bound());
      bool results = false;
      bool closed = false;
      // Messages that arrived while audio went out are all taken in now, each handled on its own,
      // so a fast stream never leaves the service's answers queued behind it. A message that ends
      // the session changes nothing, and what the messages before it took in is published first,
      // as their own passes would have done.
      for (int taken = 0; taken < kLiveMessagesPerPass && !closed; ++taken) {
        // Only the first read of a pass may wait, and only without a backlog; the others take what
        // is already there. A close found during a send is handled here like one just read.
        const WireEvent event = early_close_ ? *early_close_ : wire_->read(taken == 0 && !backlog);
        if (event.kind == WireEvent::Kind::None) break;
        core::Status step = handle_event(event, results, closed);
        if (step && !closed) step = bound();
        if (!step) {
          // If this publication fails too, its error is returned in place of the step's.
          if (results) TRY(publish());
          return step;
        }
      }
      // What this pass took in is published before a close ends the loop, so the partial
      // transcript kept on a failed end holds it.
      if (results || (!closed && clock_.mono_now() - last_publication_ >= 300ms)) TRY(publish());
      if (closed) break;
      // close_sent_ has a value whenever listening_ is false, because Stop sets it first. The
      // close is tested before the 7 s limit, so one arriving in the last pass still counts.
      if (!listening_ && clock_.mono_now() - *close_sent_ > 7s) return core::fail(std::string(kLiveDrainTimeout));
    }
    return finish();
  }

 private:
  // Also the deadline check: once the deadline has passed, the first TRY returns its error, which
  // ends the session wherever bound() is called.
  core::Status bound() {
    auto left = TRY(in_.ports.stop_deadline_remaining());
    const StreamTimeouts t = stream_timeouts_for(left);
    if (!wire_->set_write_timeout(t.write)) return core::fail(std::string(kBoundWritesFailed));
    if (!wire_->set_read_timeout(t.read)) return core::fail(std::string(kBoundReadsFailed));
    return {};
  }

  core::Status handle_event(const WireEvent& event, bool& results, bool& closed) {
    switch (event.kind) {
      case WireEvent::Kind::None:
      case WireEvent::Kind::Binary:
        return {};
      case WireEvent::Kind::Failed:
        return core::fail(std::string(kLiveConnectionEnded));
      case WireEvent::Kind::Closed:
        // Code 0 is accepted like the normal 1000. Whether a normal close means success is left to
        // finish().
        if (event.close_code != 0 && event.close_code != 1000) return core::fail(std::string(kLiveAbnormalClose));
        closed = true;
        return {};
      case WireEvent::Kind::Text:
        // handle_text() has to stand on the left: with results first, the short circuit would skip
        // every message after the first result of a pass.
        results = TRY(handle_text(event.data)) || results;
        return {};
    }
    return {};
  }

  // The cast comes before the division, so parts of a second are kept. Chunks count here before
  // they are sent.
  double submitted_seconds() const { return static_cast<double>(submitted_samples_) / kLiveSampleRate; }

  // A send the service's close refused: that close is what ends the stream. The service closing
  // early must end as its close says (unacknowledged content, an abnormal close, missing coverage);
  // reporting the send instead would make that outcome depend on whether the close frame was read
  // before or during the write.
  bool closed_by_service() {
    WireEvent event = wire_->read(false);
    if (event.kind != WireEvent::Kind::Closed) return false;
    // Kept for the read loop in run(), which ends the session by it; take_commands() stops taking
    // commands as soon as it is set.
    early_close_ = std::move(event);
    return true;
  }

  core::Status control(std::string_view type) {
    if (!wire_->send_text(stream_control_message(type)) && !closed_by_service())
      return core::fail(std::string(kStreamControlFailed));
    return {};
  }

  // True when all 8 were taken and more may wait.
  core::Result<bool> take_commands() {
    // At most eight commands per pass, so waiting audio cannot hold back the permission check or
    // the reading of answers.
    for (int i = 0; i < 8; ++i) {
      TRY(bound());
      LiveAudioCommand command;
      if (early_close_) return false;
      const LivePoll poll = in_.ports.receive(command);
      if (poll == LivePoll::Empty) return keep_alive(false);
      // The command source ended without a Stop, so no "CloseStream" was sent and the transcript
      // cannot be completed.
      if (poll == LivePoll::Closed) return core::fail(std::string(kLiveInputEnded));
      switch (command.kind) {
        case LiveAudioCommand::Kind::Samples:
          TRY(send_audio(command.samples));
          break;
        case LiveAudioCommand::Kind::Pause:
          TRY(control("Finalize"));
          last_keepalive_ = clock_.mono_now();
          // Changes the published status only; samples that still arrive are sent as usual.
          paused_ = true;
          break;
        case LiveAudioCommand::Kind::Resume:
          paused_ = false;
          break;
        case LiveAudioCommand::Kind::Stop:
          // The order matters: arming the deadline first and renewing the timeouts next puts the
          // "CloseStream" write itself under the stop limit.
          in_.ports.arm_stop_deadline();
          TRY(bound());
          TRY(control("CloseStream"));
          // Set before listening_ turns false, since run() reads it without a test as soon as the
          // session drains.
          close_sent_ = clock_.mono_now();
          listening_ = false;
          return false;
      }
    }
    return keep_alive(true);
  }

  // Audio is no keep-alive: a stream that only carries audio still gets one every 3 s.
  core::Result<bool> keep_alive(bool backlog) {
    if (clock_.mono_now() - last_keepalive_ >= 3s) {
      TRY(control("KeepAlive"));
      last_keepalive_ = clock_.mono_now();
    }
    return backlog;
  }

  core::Status send_audio(const std::vector<float>& samples) {
    // The whole chunk is tested before the digest or the sample count changes, so a refused chunk
    // leaves no trace in either.
    for (float s : samples)
      if (!std::isfinite(s)) return core::fail(std::string(kLiveInvalidSamples));
    const std::string bytes = pcm16_bytes(samples);
    // finish() compares this digest with that of the saved recording, so it has to cover exactly
    // the bytes sent, in their order.
    digest_.update(std::string_view(bytes));
    submitted_samples_ += samples.size();
    // The chunk that crosses two hours is in the digest but never leaves.
    if (submitted_seconds() > 7200.0) return core::fail(std::string(kLiveTwoHours));
    // The attempt is noted before the bytes go out, so a send that fails halfway is still on the
    // run.
    TRY(mark_send_attempt(run_, bytes.size(), static_cast<double>(samples.size()) / kLiveSampleRate));
    if (!wire_->send_binary(bytes) && !closed_by_service()) return core::fail(std::string(kLiveTransmissionFailed));
    return {};
  }

  // True when a "Results" message was taken in.
  core::Result<bool> handle_text(const std::string& text) {
    auto parsed = core::json::parse(text);
    if (!parsed) return core::fail(std::string(kLiveInvalidEvent));
    const Value& message = *parsed;
    const Value& type = member(message, "type");
    if (core::json::text_is(type, "Results")) {
      TRY(handle_results(message));
      return true;
    }
    if (core::json::text_is(type, "Metadata")) {
      // Metadata that arrives while audio is still being sent is ignored; only that after
      // "CloseStream" can serve as proof of the processed length.
      if (!listening_) {
        processed_seconds_ = TRY(read_seconds(message, "duration"));
        metadata_seen_ = true;
      }
      return false;
    }
    if (core::json::text_is(type, "Error")) return core::fail(std::string(kLiveServiceError));
    // Message types not named here are passed over without an error.
    return false;
  }

  // Checks a result against the submitted audio, its own time window and its own transcript before
  // it touches the session's state.
  core::Status handle_results(const Value& message) {
    const double start = TRY(read_seconds(message, "start"));
    const double duration = TRY(read_seconds(message, "duration"));
    const double end = start + duration;
    if (end > submitted_seconds() + 0.05) return core::fail(std::string(kLiveBeyondCoverage));
    const Value& alternatives = member(member(message, "channel"), "alternatives");
    // Without alternatives this is null, and the word parser then refuses the message for its
    // missing words.
    const Value alternative = alternatives.is_array() && !alternatives.empty() ? alternatives[0] : Value(nullptr);
    std::vector<Value> segments =
        TRY(parse_response_words(member(alternative, "words"), finals_.size(), submitted_seconds()));
    const Value& transcript = member(alternative, "transcript");
    // Silence is fine: no words and a blank transcript go through, and a final result of that kind
    // still settles its interval.
    if (segments.empty() && transcript.is_string() && !blank_text(transcript.get_ref<const std::string&>()))
      return core::fail(std::string(kLiveTextWithoutWords));
    for (const Value& segment : segments) {
      // Words may stick out of the window by 50 ms on each side: for 4.0 to 6.0 s a start of 3.96
      // passes and 3.90 fails.
      if (live_number_or_zero(member(segment, "start")) < start - 0.05 ||
          live_number_or_zero(member(segment, "end")) > end + 0.05)
        return core::fail(std::string(kLiveWordsOutside));
    }
    TRY(check_text_word_correspondence(alternative, segments));
    if (core::json::is_true(member(message, "is_final")))
      TRY(take_final(start, end, std::move(segments)));
    else
      take_interim(start, end, std::move(segments));
    // Set in memory only; the next publish() hands it on with the run's payload.
    run_.payload["transmission"] = "sent";
    return {};
  }

  // The whole result is checked before anything is taken in: a refused one leaves the transcript
  // as it was.
  core::Status take_final(double start, double end, std::vector<Value> segments) {
    using Window = std::pair<std::string, std::string>;
    std::vector<Window> windows;
    std::vector<bool> repeated(segments.size(), false);
    // Needed beside final_windows_ to find a window that occurs twice within this one result.
    std::map<Window, size_t> added;  // windows this result adds, to their segment
    bool have_last = !finals_.empty();
    double last_end = have_last ? live_number_or_zero(member(finals_.back(), "end")) : 0.0;
    // Totals are counted in locals and copied to the members only after the last check, so an
    // early return changes nothing.
    size_t bytes = final_text_bytes_;
    size_t count = finals_.size();
    for (size_t i = 0; i < segments.size(); ++i) {
      const Value& segment = segments[i];
      const Value& s_start = member(segment, "start");
      windows.emplace_back(s_start.dump(), member(segment, "end").dump());
      const Value* held = nullptr;
      if (auto at = final_windows_.find(windows.back()); at != final_windows_.end()) held = &finals_[at->second];
      else if (auto here = added.find(windows.back()); here != added.end()) held = &segments[here->second];
      if (held != nullptr) {
        // A final may be sent again unchanged and is then skipped. If "Yes" at 1.0 to 2.5 s comes
        // back as "Yeah" or with another speaker, the session ends.
        if (member(*held, "text") != member(segment, "text") || member(*held, "speaker") != member(segment, "speaker"))
          return core::fail(std::string(kLiveRevised));
        repeated[i] = true;
        continue;
      }
      // New finals must follow the last accepted one, with 1 ms of slack: after an end of 2.5 s, a
      // start of 2.4995 passes and 2.49 fails.
      if (have_last && last_end > live_number_or_zero(s_start) + 0.001) return core::fail(std::string(kLiveOverlap));
      const Value& text = member(segment, "text");
      bytes += text.is_string() ? text.get_ref<const std::string&>().size() : 0;
      if (bytes > kLiveFinalTextLimit || count > kLiveFinalSegmentLimit) return core::fail(std::string(kLiveBounded));
      ++count;
      have_last = true;
      last_end = live_number_or_zero(member(segment, "end"));
      added.emplace(windows.back(), i);
    }
    // Nothing below can refuse the result any more; this is where the session's state starts to
    // change.
    drop_covered_intervals(unresolved_, start, end);
    final_text_bytes_ = bytes;
    for (size_t i = 0; i < segments.size(); ++i) {
      if (repeated[i]) continue;
      // The id is the index in finals_, without gaps for repeats. With five finals held and a
      // result of three whose first is a repeat, the other two get 5 and 6.
      segments[i]["id"] = finals_.size();
      // Has to come before the push, while finals_.size() is still the index the segment will get.
      final_windows_.emplace(std::move(windows[i]), finals_.size());
      finals_.push_back(std::move(segments[i]));
    }
    // A final result replaces the current interim text even when it brings no segments.
    interims_.clear();
    return {};
  }

  void take_interim(double start, double end, std::vector<Value> segments) {
    drop_entries_at(unresolved_, start);
    // The interval stays open until a final result covers it; finish() refuses a session that
    // still has one.
    unresolved_.emplace_back(start, end);
    // The word parser marks its segments as finalized, which an interim one is not.
    for (Value& segment : segments) segment["finalized"] = false;
    interims_ = std::move(segments);
  }

  // The published form is kept from one publication to the next: the finals already in it stay
  // (a final never changes), so a publication copies what came since, not the whole transcript.
  const Value& snapshot() {
    Value& segments = snap_["segments"];
    if (!segments.is_array()) segments = Value::array();
    auto& list = segments.get_ref<Value::array_t&>();
    // Cuts the list back to the finals. After 3 finals and 2 interims it shrinks to 3, then new
    // finals and the current interims are added.
    list.resize(snap_finals_);  // the interims of the last publication
    for (size_t i = snap_finals_; i < finals_.size(); ++i) list.push_back(finals_[i]);
    snap_finals_ = finals_.size();
    for (const Value& s : interims_) list.push_back(s);
    Value intervals = Value::array();
    for (const auto& [s, e] : unresolved_) intervals.push_back(Value::array({s, e}));
    // complete and pending mark this as a partial transcript; only finish() publishes a complete
    // one.
    snap_["complete"] = false;
    snap_["run_id"] = member(run_.payload, "run_id");
    snap_["target"] = target_;
    snap_["coverage"] = Value{{"submitted_seconds", submitted_seconds()}, {"unresolved_intervals", std::move(intervals)}};
    snap_["pending"] = true;
    return snap_;
  }

  core::Status publish() {
    const Value& snap = snapshot();
    const char* status = paused_ ? "paused" : listening_ ? "listening" : "finalizing";
    TRY(in_.ports.publish(snap, status));
    // The run gets the same coverage that was just published, and last_publication_ moves only
    // when both steps worked.
    run_.payload["coverage"] = snap["coverage"];
    TRY(update_run_payload(run_));
    last_publication_ = clock_.mono_now();
    return {};
  }

  // For a session the recording lies beside the session file under a fixed name. Otherwise it
  // shares the file's name: "note.json" gives "note.wav".
  std::filesystem::path saved_audio_path() const {
    if (core::json::text_is(member(in_.destination, "owner_kind"), "session"))
      return in_.session_path.parent_path() / "recording.wav";
    std::filesystem::path p = in_.session_path;
    return p.replace_extension("wav");
  }

  core::Status finish() {
    (void)TRY(in_.ports.stop_deadline_remaining());
    // listening_ is still true when the service closed before a Stop, so even a normal close then
    // counts as unacknowledged audio.
    if (listening_ || !unresolved_.empty()) return core::fail(std::string(kLiveUnacknowledged));
    if (!metadata_seen_) return core::fail(std::string(kLiveNoMetadata));
    TRY(check_live_coverage(processed_seconds_, submitted_seconds()));
    // Ends the digest, which is possible because finish() runs once, after the last send.
    const std::string streamed = digest_.finish_hex();
    const std::filesystem::path saved = saved_audio_path();
    const std::string captured = TRY(captured_pcm_sha256(saved.string()));
    // Compares the audio samples alone; the hash taken next covers the whole file and identifies
    // it in the result.
    if (captured != streamed) return core::fail(std::string(kLiveStreamDiffers));
    const std::string file_sha = TRY(transcript_timing::cached_file_sha256(saved));
    Value segments = Value::array();
    for (const Value& s : finals_) segments.push_back(s);
    Value result = Value::object();
    result["segments"] = std::move(segments);
    result["complete"] = true;
    result["source_sha256"] = file_sha;
    result["normalized_sha256"] = file_sha;
    result["run_id"] = member(run_.payload, "run_id");
    result["target"] = target_;
    result["coverage"] = Value{{"submitted_seconds", submitted_seconds()},
                               {"processed_seconds", processed_seconds_},
                               {"clean_close", true},
                               {"unresolved_intervals", Value::array()},
                               {"proof", "terminal-metadata-and-clean-close"},
                               {"pcm_sha256", streamed},
                               {"capture_pcm_verified", true},
                               {"tolerance_seconds", 0.05},
                               {"semantic_accuracy", "unverified"}};
    (void)TRY(in_.ports.stop_deadline_remaining());
    // The result is recorded before it is published, so "finished" is never reported for one that
    // could not be stored. The deadline was checked again just before, as hashing a long recording
    // takes time.
    TRY(record_provider_result(run_, result));
    return in_.ports.publish(result, "finished");
  }

  const LiveSessionInput& in_;
  const core::Clock& clock_;
  CloudAudioRunContext run_;
  std::unique_ptr<LiveWire> wire_;
  Value target_;
  core::Sha256 digest_;
  uint64_t submitted_samples_ = 0;
  std::vector<Value> finals_;
  // The (start, end) of each final segment, as JSON texts (equal values, equal texts), to its index.
  std::map<std::pair<std::string, std::string>, size_t> final_windows_;
  std::vector<Value> interims_;
  Value snap_ = Value::object();
  // snapshot() relies on finals_ only growing and on published finals staying unchanged.
  size_t snap_finals_ = 0;  // the finals at the head of snap_'s segments
  size_t final_text_bytes_ = 0;
  // Intervals, in seconds, that have only interim results so far.
  std::vector<std::pair<double, double>> unresolved_;
  bool listening_ = true;
  bool paused_ = false;
  bool metadata_seen_ = false;
  double processed_seconds_ = 0;
  core::Clock::MonoTime last_keepalive_;
  core::Clock::MonoTime last_publication_;
  std::optional<core::Clock::MonoTime> close_sent_;
  std::optional<WireEvent> early_close_;
};

}  // namespace

// Prepares the run, the key and the wire in that order and then blocks until the session ends. The
// ports are tested first because calling an empty std::function throws.
core::Status run_live_session(const LiveSessionInput& in) {
  if (in.writer == nullptr || !in.ports.receive || !in.ports.publish || !in.ports.arm_stop_deadline ||
      !in.ports.stop_deadline_remaining)
    return core::fail("Live session unavailable");
  const std::atomic<bool>* cancelled = in.cancelled;
  auto run = TRY(record_run(*in.writer, in.session_id, in.destination,
                            [cancelled] { return cancelled != nullptr && cancelled->load(); }, *in.clock));
  std::string key = TRY(cloud_ai::resolve_selected_model(*in.writer, in.destination));
  auto url = build_listen_url(in.destination, true, kLiveSampleRate);
  if (!url) {
    // The key is overwritten on this path too, before the error is returned.
    key.assign(key.size(), '\0');
    return std::unexpected(url.error());
  }
  auto wire = in.open_wire ? in.open_wire(*url, key) : open_live_wire(*url, key);
  // Done before the wire is tested, so the key's text is cleared whether or not the connection
  // opened.
  key.assign(key.size(), '\0');
  if (!wire) return std::unexpected(wire.error());
  LiveSessionRun session(in, std::move(run), std::move(*wire));
  return session.run();
}

}  // namespace cloud_asr

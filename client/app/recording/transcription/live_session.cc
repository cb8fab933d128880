/*
 * Feeds captured audio to a transcription worker through a bounded queue and keeps the transcript
 * state that both sides share. Samples are cut into fixed-size messages, and pause, resume and
 * finish travel through the same queue behind the audio sent before them. A failure sets the stop
 * flag and the error status, after which new audio is dropped. An orderly end requests the finish,
 * waits for the worker's completion signal within limits that depend on the model, and returns a
 * copy of the state. Session and worker each hold the shared block by shared pointer, so the
 * worker can outlive the session.
 */
#include "recording/transcription/live_session.h"

#include <cmath>
#include <system_error>

#include "core/clock_wait.h"
#include "core/journal.h"
#include "core/thread_names.h"
#include "recording/transcription/live_worker.h"

namespace recording::transcription {
namespace {

using namespace std::chrono_literals;

// A full message holds 4800 samples, or 100 ms at 48 kHz, so 512 messages are 51.2 s of audio and
// 64 are 6.4 s. The larger value also serves send() as the mark of a Whisper session, so the two
// must stay different.
constexpr size_t kWhisperQueueCapacity = 512;
constexpr size_t kOtherQueueCapacity = 64;

int64_t elapsed_ms(const LiveShared& shared) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(shared.env.clock->mono_now() - shared.started).count();
}

// An interval is open while its "end" is null; this ends the newest one at the audio processed so
// far. A session started at 30 s that fails at 42.5 s leaves {30, 42.5}. An empty list or a last
// entry that is not an object is left alone.
void close_last_interval(LiveTranscriptState& state) {
  if (!state.live_intervals.empty() && state.live_intervals.back().is_object())
    state.live_intervals.back()["end"] = state.processed_seconds;
}

}  // namespace

// Signals are counted, so one sent before anybody waits is kept for the next wait_for.
void CompletionChannel::send() {
  {
    std::lock_guard lock(mu_);
    ++pending_;
  }
  cv_.notify_all();
}

void CompletionChannel::close_sender() {
  {
    std::lock_guard lock(mu_);
    sender_gone_ = true;
  }
  cv_.notify_all();
}

// The deadline is computed once, before waiting, so a wake-up that finds nothing to report does
// not extend it. The predicate is tested under mu_, the mutex both senders take to change its
// values.
CompletionChannel::Wait CompletionChannel::wait_for(std::chrono::nanoseconds timeout, const core::Clock& clock) {
  std::unique_lock lock(mu_);
  core::wait_until_on(cv_, lock, clock, core::deadline_after(clock, timeout),
                      [&] { return pending_ > 0 || sender_gone_; });
  // A pending signal wins over a departed sender: after send() and close_sender() the first wait
  // returns Signal and the next one Disconnected. Each signal is consumed by one wait.
  if (pending_ > 0) {
    --pending_;
    return Wait::Signal;
  }
  return sender_gone_ ? Wait::Disconnected : Wait::Timeout;
}

void emit_transcript_update(const LiveEnvironment& env, const LiveTranscriptState& state,
                            const live_transcription::Segment* segment) {
  // The callback runs while the caller holds the state lock, so it must not lock state_mu itself:
  // the mutex is not recursive.
  if (!env.emit) return;
  Json payload = Json::object();
  payload["session_id"] = state.session_id;
  payload["model"] = state.model;
  payload["status"] = state.status;
  payload["error"] = state.error;
  payload["processed_seconds"] = state.processed_seconds;
  payload["revision"] = state.revision;
  // A null segment announces a change of the state alone, such as an error.
  payload["segment"] = segment != nullptr ? segment->to_json() : Json(nullptr);
  payload["cloud"] = state.cloud;
  env.emit("recording-transcript", payload);
}

Json live_metrics_json(const LiveTranscriptState& state) { return state.to_value(); }
std::string live_metrics_text(const LiveTranscriptState& state) { return state.to_json(); }

void set_error_locked(const LiveEnvironment& env, LiveTranscriptState& state, std::string_view message) {
  state.status = "error";
  state.error = std::string(message);
  close_last_interval(state);
  // Without a cloud object there are no completion flags to settle, and none is created.
  if (state.cloud.is_object()) {
    state.cloud["complete"] = false;
    state.cloud["pending"] = false;
    state.cloud["interrupted"] = true;
  }
  // Raised before publishing, so the payload carries the new number.
  ++state.revision;
  emit_transcript_update(env, state, nullptr);
}

// Must not be called by a thread that holds state_mu, since try_lock on a mutex the caller already
// owns is undefined. Fields that are not an object are replaced by an empty one before the common
// members are added.
void record_live_event(const LiveShared& shared, uint64_t accepted_samples, std::string_view event, Json fields) {
  if (!fields.is_object()) fields = Json::object();
  fields["session_id"] = shared.session_id;
  fields["model_id"] = shared.model_id;
  // Logging must not hold up the capture path. If another thread has the lock, the event is still
  // recorded, only without "status" and "processed_samples".
  std::unique_lock lock(*shared.state_mu, std::try_to_lock);
  if (lock.owns_lock()) {
    fields["status"] = shared.state->status;
    // Seconds become samples at 48 kHz: 1.5 s gives 72000. Rounding keeps a product just below a
    // whole number from losing a sample.
    fields["processed_samples"] = static_cast<uint64_t>(std::llround(shared.state->processed_seconds * 48000.0));
    lock.unlock();
  }
  fields["accepted_samples"] = accepted_samples;
  fields["decoder_ready"] = shared.decoder_ready.load();
  fields["elapsed_ms"] = elapsed_ms(shared);
  runtime_journal::record("recording.live", event, std::move(fields));
}

void record_live_event(LiveTranscription& session, std::string_view event, Json fields) {
  record_live_event(*session.shared(), session.accepted_samples(), event, std::move(fields));
}

std::unique_ptr<LiveTranscription> start_live_transcription(LiveEnvironment env, LiveStartOptions options) {
  std::unique_ptr<LiveTranscription> session(new LiveTranscription());
  auto shared = std::make_shared<LiveShared>();
  shared->env = std::move(env);
  // env has been moved from by now; later steps must read the environment through this reference
  // into the shared block.
  const LiveEnvironment& e = shared->env;
  // A continued recording takes over its earlier state, so what is not overwritten below, such as
  // the older intervals, carries on.
  LiveTranscriptState state = options.previous_state ? std::move(*options.previous_state) : LiveTranscriptState{};

  if (options.translation_enabled && e.start_translation) {
    TranslationStart t{&e, options.session_id, options.translation_option,
                       options.recording_path.parent_path() / "live-translation.json", state.translation,
                       options.start_offset};
    auto started = e.start_translation(t);
    // Without its service the recording goes on untranslated.
    if (started) shared->translation = std::move(*started);
  }

  // The language of a continued state wins over the one in the options.
  if (state.language.empty()) state.language = options.language;
  state.session_id = options.session_id;
  state.status = "loading";
  // Positions count from the beginning of the recording, so a session that resumes at 30 s starts
  // with 30 s processed and an interval opening there.
  state.processed_seconds = options.start_offset;
  ++state.revision;
  state.live_intervals.push_back(Json{{"start", options.start_offset}, {"end", nullptr}});

  // The model is chosen in rising priority: the default, then a non-empty model_id from the
  // options, then a string "model_id" in the cloud configuration.
  std::string model = options.model_id.empty() ? std::string(kDefaultLiveModel) : options.model_id;
  if (options.cloud_config && options.cloud_config->is_object()) {
    auto it = options.cloud_config->find("model_id");
    if (it != options.cloud_config->end() && it->is_string()) model = it->get<std::string>();
    state.cloud = Json{{"complete", false},
                       {"target", *options.cloud_config},
                       {"segments", Json::array()},
                       {"coverage", {{"submitted_seconds", 0}}}};
    shared->cloud_config = *options.cloud_config;
    shared->cloud_cell = std::make_shared<CloudCompletionCell>();
  }
  state.model = model;

  // Asked of the model finally chosen, so a cloud model replacing the one in the options also
  // decides the queue size.
  const bool whisper = e.is_whisper_model && e.is_whisper_model(model);
  session->queue_capacity_ = whisper ? kWhisperQueueCapacity : kOtherQueueCapacity;
  *shared->state = std::move(state);
  // State, queue and identifiers are all set before the thread is spawned, so the worker finds
  // them complete and no lock is needed here.
  shared->audio = std::make_shared<LiveAudioQueue>(session->queue_capacity_);
  shared->session_id = options.session_id;
  shared->model_id = model;
  shared->recording_path = options.recording_path;
  shared->start_offset = options.start_offset;
  shared->started = e.clock->mono_now();
  // Must precede the spawn: the failure path below already reads the shared block through the
  // session.
  session->shared_ = shared;
  session->pending_.reserve(2 * kSamplesPerMessage);

  runtime_journal::record("recording.live", "worker_spawn_requested",
                          {{"session_id", shared->session_id},
                           {"model_id", shared->model_id},
                           {"queue_capacity", session->queue_capacity_},
                           {"sample_rate", 48000}});
  try {
    // The captured pointer keeps the shared block alive for the thread even after the session is
    // destroyed. thread_finished is set last, once the worker function has returned.
    auto body = [shared] {
      core::set_current_thread_name("vesperlyn-live-asr");
      run_live_worker(shared);
      shared->thread_finished.store(true);
    };
    session->worker_ = e.spawn_thread ? e.spawn_thread(body) : std::thread(body);
  } catch (const std::system_error& error) {
    record_live_event(*session, "worker_spawn_failed", {{"reason_code", "thread_spawn_failed"}});
    // No thread will ever set this flag. With worker_ empty, join_live_worker depends on it alone,
    // so a later finalizer sees completion at once instead of waiting.
    shared->worker_complete.store(true);
    fail_live_transcription(*session, "Could not start live transcription: " + core::os_error_text(error.code().value()));
    // The state is copied under the lock and written after its release, so the checkpoint does not
    // keep others from the state.
    LiveTranscriptState copy;
    {
      std::lock_guard lock(*shared->state_mu);
      copy = *shared->state;
    }
    if (e.write_checkpoint) (void)e.write_checkpoint(shared->recording_path, copy);
  }
  return session;
}

void LiveTranscription::send(LiveAudioMessage message) {
  LiveShared& s = *shared_;
  if (s.stop->load()) return;
  {
    // If the lock is busy, the status check is skipped and the message goes on to the queue;
    // capture does not wait here for a state update.
    std::unique_lock lock(*s.state_mu, std::try_to_lock);
    if (lock.owns_lock() && s.state->status == "error") return;
  }
  // Read before the move below empties the message. Control messages carry no samples and add 0 to
  // the counts.
  const uint64_t n = message.samples.size();
  if (s.audio->try_push(std::move(message))) {
    accepted_samples_ += n;
    s.submitted_samples.fetch_add(n);
    return;
  }
  // A refused push has two causes: the worker has closed the queue, or it is full. The reason is
  // kept because fail_live_transcription reports it as "queue_failure".
  queue_failure_ = s.audio->closed() ? "worker_disconnected" : "queue_full";
  runtime_journal::record("recording.live", "queue_failure",
                          {{"session_id", s.session_id},
                           {"reason_code", *queue_failure_},
                           {"queue_capacity", queue_capacity_},
                           {"dropped_samples", n}});
  // Compares the capacity set at start instead of asking for the model again; it selects only the
  // message and the extra journal event.
  if (queue_capacity_ == kWhisperQueueCapacity) {
    runtime_journal::record("recording.live", "live_stopped",
                            {{"session_id", s.session_id}, {"reason_code", "queue_failure"}});
    fail_live_transcription(*this, kTranscribeSavedAudioAfterward);
  } else {
    fail_live_transcription(*this, kCouldNotKeepUp);
  }
}

// Flushes the remainder as a message shorter than 4800 samples. Nothing is sent when no samples
// are waiting.
void LiveTranscription::send_pending() {
  if (pending_.empty()) return;
  LiveAudioMessage m;
  m.samples = std::move(pending_);
  pending_ = {};
  send(std::move(m));
}

// Fewer than 4800 samples remain in the pending buffer after each call. With 1000 pending and
// 10000 new samples, the first message takes 3800 of the input, the second 4800, and the last 1400
// wait for the next call.
void push_live_samples(LiveTranscription& session, std::span<const float> samples) {
  LiveShared& s = *session.shared_;
  if (s.stop->load()) return;
  if (s.translation) s.translation->push_audio(samples);
  auto& pending = session.pending_;
  size_t at = 0;
  // Whole messages straight from the input; only the rest is copied into the pending buffer.
  while (pending.size() + (samples.size() - at) >= kSamplesPerMessage) {
    LiveAudioMessage m;
    const size_t take = kSamplesPerMessage - pending.size();
    if (pending.empty()) {
      m.samples.assign(samples.begin() + static_cast<std::ptrdiff_t>(at),
                       samples.begin() + static_cast<std::ptrdiff_t>(at + take));
    } else {
      pending.insert(pending.end(), samples.begin() + static_cast<std::ptrdiff_t>(at),
                     samples.begin() + static_cast<std::ptrdiff_t>(at + take));
      m.samples = std::move(pending);
      // A moved-from vector has no guaranteed content, so it is reset before its size is used
      // again.
      pending = {};
      pending.reserve(kSamplesPerMessage);
    }
    at += take;
    session.send(std::move(m));
  }
  pending.insert(pending.end(), samples.begin() + static_cast<std::ptrdiff_t>(at), samples.end());
}

void pause_live_transcription(LiveTranscription& session) {
  record_live_event(session, "pause_requested", Json::object());
  // The remainder goes ahead of the Pause message; otherwise audio captured before the pause would
  // reach the worker after it.
  session.send_pending();
  session.send({LiveAudioMessage::Kind::Pause, {}});
}

void resume_live_transcription(LiveTranscription& session) {
  record_live_event(session, "resume_requested", Json::object());
  session.send({LiveAudioMessage::Kind::Resume, {}});
}

void request_live_finish(LiveTranscription& session) {
  LiveShared& s = *session.shared_;
  // The exchange lets exactly one caller through, even when two threads ask at once, so a single
  // Finish is sent.
  if (s.finish_requested.exchange(true)) return;
  record_live_event(session, "finish_requested", Json::object());
  if (s.cloud_cell) cloud_asr::release_session_lock(*s.cloud_cell, *s.env.clock);
  session.send_pending();
  session.send({LiveAudioMessage::Kind::Finish, {}});
}

LiveTranscriptState drain_live_transcription(LiveTranscription& session) {
  request_live_finish(session);
  (void)session.shared()->completion.wait_for(250ms, *session.shared()->env.clock);
  // The wait may have timed out, so the returned state can still be an unfinished one.
  return finish_live_transcription(session);
}

// Never blocks, so it can be polled. Completion needs both the worker's own flag and the end of
// its thread; without a thread the flag alone counts.
bool join_live_worker(LiveTranscription& session) {
  LiveShared& s = *session.shared_;
  const bool thread_done = !session.worker_ || s.thread_finished.load();
  const bool complete = s.worker_complete.load() && thread_done;
  if (session.worker_ && thread_done && !session.completion_recorded_.exchange(true))
    record_live_event(session, "worker_exit_confirmed",
                      {{"worker_complete", true},
                       {"reason_code", "join_handle_finished"},
                       {"phase", "thread_exit"},
                       {"outcome", complete ? "completion_notified" : "completion_not_observed"}});
  return complete;
}

LiveTranscriptState finish_live_transcription(LiveTranscription& session) {
  session.finished_ = true;
  (void)join_live_worker(session);
  const LiveShared& s = *session.shared();
  LiveTranscriptState copy;
  {
    std::lock_guard lock(*s.state_mu);
    copy = *s.state;
  }
  // The translation has its own current state, which replaces the copied value; the shared state
  // is not changed.
  if (s.translation) copy.translation = s.translation->current_state_value();
  return copy;
}

// Blocks, with a different rule for each kind of model. Cloud sessions follow the stop deadline,
// Whisper sessions wait until the thread has ended or the application shuts down, and others wait
// at most 8 s for one signal.
LiveTranscriptState await_live_finalizer(LiveTranscription& session) {
  LiveShared& s = *session.shared();
  const core::Clock& clock = *s.env.clock;
  const auto shutting_down = [&] { return s.env.is_shutting_down && s.env.is_shutting_down(); };
  const auto status = [&] {
    std::lock_guard lock(*s.state_mu);
    return s.state->status;
  };
  record_live_event(session, "finalizer_wait_started", Json::object());
  if (s.cloud_cell) {
    release_session_lock(*s.cloud_cell, clock);
    for (;;) {
      const std::string st = status();
      if (st == "error" || st == "finished") break;
      auto left = cloud_asr::stop_deadline_remaining(*s.cloud_cell, clock);
      if (!left) {
        fail_live_transcription(session, left.error().message);
        break;
      }
      if (!*left) continue;
      // Capped at 100 ms so that the status is looked at again regularly: with 5 s left this waits
      // 100 ms, with 40 ms left only 40 ms.
      const auto wait = std::min<std::chrono::nanoseconds>(**left, 100ms);
      const auto got = s.completion.wait_for(wait, clock);
      if (got == CompletionChannel::Wait::Signal) break;
      if (got == CompletionChannel::Wait::Disconnected) {
        fail_live_transcription(session, kCloudWorkerVanished);
        break;
      }
    }
  } else if (s.env.is_whisper_model && s.env.is_whisper_model(s.model_id)) {
    while (!join_live_worker(session) && !shutting_down()) (void)s.completion.wait_for(100ms, clock);
    // Checked once more because the loop also ends on shutdown, and the worker may have finished
    // in the meantime.
    if (!join_live_worker(session)) fail_live_transcription(session, kInterruptedDuringShutdown);
  } else {
    const std::string st = status();
    if (st != "error" && st != "finished") (void)s.completion.wait_for(8s, clock);
  }
  if (s.translation) {
    for (;;) {
      const Json t = s.translation->current_state_value();
      // The type is tested first because value() throws on JSON that is not an object.
      if ((t.is_object() && t.value("complete", false) == true) || shutting_down()) break;
      clock.sleep_for(100ms);
    }
  }
  LiveTranscriptState copy = finish_live_transcription(session);
  record_live_event(session, "finalizer_wait_returned", {{"worker_complete", join_live_worker(session)}});
  return copy;
}

void fail_live_transcription(LiveTranscription& session, std::string_view message) {
  LiveShared& s = *session.shared_;
  // Recorded before the lock is taken, because recording tries the same mutex. It therefore
  // reports the status from before the failure.
  record_live_event(session, "cancel_requested",
                    {{"reason_code", session.queue_failure_ ? "queue_failure" : "live_failure"}, {"cancelled", true}});
  if (s.translation) s.translation->signal_worker();
  // Set before waiting for the lock, so new audio is already refused while another thread holds
  // the state.
  s.stop->store(true);
  std::lock_guard lock(*s.state_mu);
  set_error_locked(s.env, *s.state, message);
}

void fail_drain_timeout(LiveTranscription& session) { fail_live_transcription(session, kDrainTimedOut); }

// shared_ is null if starting threw before it was assigned. A session already finished does not
// set stop, so a worker still busy after a drain is not cancelled here. A thread still joinable
// must be detached, since destroying it would terminate the program.
LiveTranscription::~LiveTranscription() {
  if (!shared_) return;
  if (!finished_) {
    record_live_event(*this, "transcriber_dropped",
                      {{"worker_complete", join_live_worker(*this)}, {"cancelled", true}});
    shared_->stop->store(true);
  }
  // The sending side goes away with the session; the worker sees the queue closed.
  shared_->audio->close();
  // Its end is observed, never waited for: the worker holds what it needs itself.
  if (worker_ && worker_->joinable()) worker_->detach();
}

}  // namespace recording::transcription

/*
 * Runs one transcription session on the worker thread, from choosing the recogniser to announcing
 * its end. The local Whisper loop or the cloud session does the work, and its outcome is reduced
 * to one status that the closing steps share. Those steps run in a fixed order: settle the state,
 * write a checkpoint if needed, signal completion, end the queue's live session, and close both
 * channels.
 */
#include "recording/transcription/live_worker.h"

#include "core/journal.h"
#include "processing_progress/error_class.h"

namespace recording::transcription {

// Gives the cancel message when the session's stop flag is set or the application is shutting
// down, otherwise nothing. An environment without the shutdown callback counts as running.
std::optional<std::string> live_cancel_error(const LiveShared& shared) {
  if (shared.stop->load() || (shared.env.is_shutting_down && shared.env.is_shutting_down()))
    return std::string(kLiveCancelled);
  return std::nullopt;
}

void run_live_worker(const std::shared_ptr<LiveShared>& shared_ptr) {
  LiveShared& s = *shared_ptr;
  const LiveEnvironment& env = s.env;
  const bool whisper = env.is_whisper_model && env.is_whisper_model(s.model_id);
  const bool cloud = s.cloud_config.is_object();
  const auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(env.clock->mono_now() - s.started).count();
  };

  // A Whisper model takes its priority inside the local recogniser, per window.
  const bool lease = !whisper;
  // Begin here and end below depend on the same flag and must stay paired.
  if (lease) {
    inference_queue::begin_live_session(env.queue, false);
    if (env.pause_active_job) env.pause_active_job();
  }
  runtime_journal::record("recording.live", "worker_started", {{"session_id", s.session_id}, {"model_id", s.model_id}});

  core::Status result;
  bool panic = false;
  // A cloud configuration takes precedence, even if the model also counts as Whisper. A model that
  // is neither ends with the unsupported-model error.
  if (!cloud && whisper) {
    result = run_local_live_worker(s);
    if (!result)
      runtime_journal::record("recording.live", "window_failed",
                              {{"session_id", s.session_id},
                               {"model_id", s.model_id},
                               {"error_class", processing_progress::classify_error(result.error().message)}});
  } else if (!cloud) {
    result = core::fail(std::string(kUnsupportedLiveModel));
  } else {
    // An exception from the cloud session becomes an ordinary failure, so the steps below still
    // run and waiters are told. Escaping the thread function, it would terminate the process.
    try {
      CloudLiveInputs inputs{s.recording_path, s.state_mu, s.state, s.stop, s.cloud_config, s.cloud_cell, s.audio};
      inputs.writer = env.cloud_writer;
      inputs.emit = env.emit;
      inputs.clock = env.clock;
      result = env.run_cloud_session ? env.run_cloud_session(inputs)
                                     : core::fail(std::string(kLiveStoppedUnexpectedly));
    } catch (...) {
      panic = true;
      result = core::fail(std::string(kLiveStoppedUnexpectedly));
    }
  }

  runtime_journal::record("recording.live", "run_returned_after_decoder_drop",
                          {{"session_id", s.session_id},
                           {"model_id", s.model_id},
                           {"run_returned", true},
                           {"decoder_ready", s.decoder_ready.load()},
                           {"panic", panic},
                           {"outcome", result ? "ok" : "error"},
                           {"elapsed_ms", elapsed()}});
  if (s.translation) s.translation->signal_worker();

  LiveTranscriptState copy;
  {
    std::lock_guard lock(*s.state_mu);
    // A session that failed first keeps its own message.
    if (!result && s.state->status != "error") set_error_locked(env, *s.state, result.error().message);
    // Copied under the lock so that the checkpoint is written after its release.
    copy = *s.state;
  }
  // Only a failed or stopped session is saved here; a normal finish skips this write.
  if ((copy.status == "error" || s.stop->load()) && env.write_checkpoint)
    (void)env.write_checkpoint(s.recording_path, copy);

  // Set before the signal, so whoever it wakes already sees the flag. join_live_worker still
  // reports false until the thread function has also returned.
  s.worker_complete.store(true);
  s.completion.send();

  // Comes after the completion signal, so a waiting session is not held up by it.
  if (lease) inference_queue::end_live_session(env.queue, false);
  runtime_journal::record("recording.live", "realtime_lease_released",
                          {{"session_id", s.session_id},
                           {"model_id", s.model_id},
                           {"lease_released", true},
                           {"run_returned", true}});
  runtime_journal::record("recording.live", "worker_returning",
                          {{"session_id", s.session_id},
                           {"model_id", s.model_id},
                           {"worker_complete", false},
                           {"run_returned", true},
                           {"lease_released", true}});
  // The receiving end goes with the worker: later sends fail as "worker_disconnected".
  s.audio->close();
  // A wait that finds no signal left now returns Disconnected at once instead of running to its
  // deadline. The signal sent above, if not yet consumed, is still delivered first.
  s.completion.close_sender();
}

}  // namespace recording::transcription

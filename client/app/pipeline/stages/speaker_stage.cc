/*
 * Takes a job from normalised audio to a committed speaker attribution. The stage hashes the
 * audio, gets an inference by joining a run handed to it or by driving its own worker, puts the
 * speakers in order, identifies them and commits. Both inference routes return one outcome type
 * with the worker's failure kinds already turned into text, so the stage sees a result, a stop or
 * a message. The hash taken at the start is compared again before the commit, and the job's cancel
 * word is tested between the long steps.
 */
#include "pipeline/stages/speaker_stage.h"

#include <chrono>
#include <cmath>

#include "core/journal.h"
#include "pipeline/job_progress.h"
#include "pipeline/json_lookup.h"
#include "pipeline/request_snapshot.h"
#include "pipeline/task_memo_update.h"
#include "speaker_process/run.h"

namespace pipeline {

using core::json::member;
using core::json::Value;

namespace {

void chain_event(std::string_view event, Value fields) { runtime_journal::record("chain", event, fields); }

Value with(Value view, const Value& extra) {
  view.update(extra, true);
  return view;
}

// Closes a speaker span with the run's outcome.
void end_span(StageSpan&& span, const SpeakerOutcome& outcome) {
  if (std::holds_alternative<SpeakerInference>(outcome)) {
    std::move(span).succeed(Value::object());
    return;
  }
  const auto& failure = std::get<SpeakerFailure>(outcome);
  // A stop keeps its own reason in the span, so a cancel or a retry is not logged as a failed
  // inference.
  if (const auto* stopped = std::get_if<SpeakerStopped>(&failure)) std::move(span).end_interrupted(stopped->why);
  else std::move(span).end_with_failure_message(speaker_failure_message(failure));
}

// True for a stop as well as for a worker failure kind; callers that want the kind alone must rule
// out the stop.
bool is_failure_kind(const SpeakerOutcome& o) {
  const auto* f = std::get_if<SpeakerFailure>(&o);
  return f && !std::holds_alternative<std::string>(*f);
}

SpeakerOutcome run_own_worker(SpeakerStageHost& host, ProcessingJob& job, const std::filesystem::path& audio,
                              const Value& memo, double duration, Value view, EmbeddingProgress& progress) {
  const Value& request = job.request;
  SpeakerWorkerRequest worker_request;
  worker_request.audio = audio;
  worker_request.speaker_count = speaker_count_option(request);
  worker_request.threads = speaker_thread_count(memo, request, host.default_thread_count());
  const auto os_major = host.helper_os_major();
  // An unknown system version closes the gate: 14 or no answer gives false, 15 gives true.
  worker_request.helper_gate = os_major && *os_major >= 15;
  worker_request.duration_seconds = duration;
  worker_request.control = job.cancel;
  speaker_process::effective_os_major(worker_request.helper_gate, view);
  chain_event("stage_detail", with(view, {{"stage", "diarization_backend"}, {"outcome", "selected"}}));
  auto span = StageSpan::begin("speakers", view, host.jobs().clock());
  view["parent_span_id"] = span.span_id();

  // A job already stopped starts no child; its span still closes as the stop.
  const bool stopped_before = job.cancelled();
  SpeakerOutcome outcome = SpeakerFailure(SpeakerStopped{StageInterruption::cancelled()});
  // NaN, infinite and negative durations are refused before a worker starts; zero passes.
  if (!stopped_before && !(std::isfinite(duration) && duration >= 0)) {
    outcome = SpeakerFailure(std::string(kInvalidSpeakerRequest));
  } else if (!stopped_before) {
    outcome = host.worker().run(worker_request, view, progress);
    const auto* failure = std::get_if<SpeakerFailure>(&outcome);
    const bool stopped = failure && std::holds_alternative<SpeakerStopped>(*failure);
    // A cancel that came in while the worker ran overrides even a finished inference; a stop the
    // worker reported itself is kept with its reason.
    if (!stopped && job.cancelled()) outcome = SpeakerFailure(SpeakerStopped{StageInterruption::cancelled()});
  }
  end_span(std::move(span), outcome);
  if (is_failure_kind(outcome)) {
    const auto& failure = std::get<SpeakerFailure>(outcome);
    if (!std::holds_alternative<SpeakerStopped>(failure)) outcome = SpeakerFailure(speaker_failure_message(failure));
  }
  return outcome;
}

// Waits for the run handed in while passing its embedding counters on to the job's progress. The
// loop ends on completion or on a cancel, and the join follows in both cases, so the run's own
// outcome is collected and its overlap span can be closed. Without a supervisor there is nothing
// to wait for, and the function returns before a span is opened.
SpeakerOutcome join_speculative_run(ProcessingJob& job, SpeculativeSpeakerRun& run, EmbeddingProgress& progress,
                                    const core::Clock& clock) {
  if (!run.owns_supervisor()) return SpeakerFailure(std::string("Could not monitor local speaker inference"));
  auto span = StageSpan::begin("speakers_join", run.view(), clock);
  while (!run.done() && !job.cancelled()) {
    if (const auto counters = run.take_progress()) progress.report(counters->first, counters->second);
    (void)clock.sleep_for(kSpeculativePoll);
  }
  SpeakerOutcome outcome = run.join();
  const auto* failure = std::get_if<SpeakerFailure>(&outcome);
  const bool failure_value = failure && !std::holds_alternative<std::string>(*failure);
  // A success or a text failure gives way to the job's stop, and the control word picks which:
  // kJobInterrupted means a retry, anything else a cancel. A stop or a failure kind from the run
  // stays as it is.
  if (!failure_value && job.cancelled()) {
    outcome = SpeakerFailure(SpeakerStopped{job.cancel->load() == kJobInterrupted ? StageInterruption::retry_scheduled()
                                                                                  : StageInterruption::cancelled()});
  }
  end_span(std::move(span), outcome);
  run.end_parallel_span(outcome);
  if (is_failure_kind(outcome)) {
    const auto& f = std::get<SpeakerFailure>(outcome);
    if (!std::holds_alternative<SpeakerStopped>(f)) outcome = SpeakerFailure(speaker_failure_message(f));
  }
  return outcome;
}

std::optional<std::string> text(const Value& v) {
  return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
}

}  // namespace

// Cancelled and retry stops share one text. The last line can take the kind unchecked because the
// other two alternatives have returned by then.
std::string speaker_failure_message(const SpeakerFailure& failure) {
  if (const auto* message = std::get_if<std::string>(&failure)) return *message;
  if (const auto* stopped = std::get_if<SpeakerStopped>(&failure))
    return stopped->why.kind == StageInterruption::Kind::Skipped ? "Speculative speaker inference discarded"
                                                                 : std::string(kProcessingCancelled);
  return std::string(speaker_process::failure_user_text(std::get<SpeakerFailureKind>(failure)));
}

// Sends progress until the count reaches the total, then announces the finish step once. With a
// total of 10, report(3, 10) sends 3 and report(10, 10) sends 10 followed by `speaker_finish`;
// later counts from 0 up are ignored. With a total of 1, report(1, 1) sends 0 and goes straight on
// to the finish step. A total of 0 does not trigger the finish. Host errors are dropped, so a
// failed update does not end the inference.
void EmbeddingProgress::report(int32_t count, int32_t total) {
  if (job_.cancelled()) return;
  const auto send = [&](double completed) {
    (void)host_.apply_progress_update(job_, "organize", "embeddings",
                                      {.completed = completed, .total = static_cast<double>(total), .unit = "embedding"},
                                      "running");
  };
  // A negative count passes through unchanged, even after the finish, and leaves `finished_`
  // alone.
  if (count < 0) {
    send(count);
    return;
  }
  if (finished_) return;
  send(total == 1 ? 0.0 : static_cast<double>(count));
  if (total >= 1 && count >= total) {
    (void)host_.report_progress(job_, "organize", "speaker_finish");
    finished_ = true;
  }
}

std::optional<int32_t> speaker_count_option(const Value& request) {
  const Value& count = member(request, "speaker_count");
  if (!count.is_number_integer()) return std::nullopt;
  return static_cast<int32_t>(count.get<int64_t>());
}

// The thread count is part of the run descriptor, and labels carry over only between runs with the
// same descriptor, so an unforced rerun keeps the recorded value. A recorded 4 gives 4; 0, 12 or a
// non-integer gives the fallback, as does a requested speaker count. The range is tested on 64
// bits, before the cast could cut a large number down.
uint32_t speaker_thread_count(const Value& memo, const Value& request, uint32_t fallback) {
  const Value& threads = json_lookup::at(memo, "/provenance/speaker_diarization/descriptor/num_threads");
  if (member(request, "speaker_count").is_null() && threads.is_number_integer()) {
    const int64_t n = threads.get<int64_t>();
    if (n >= 1 && n <= 8) return static_cast<uint32_t>(n);
  }
  return fallback;
}

core::Status run_speaker_stage(SpeakerStageHost& host, ProcessingJob& job, const std::filesystem::path& audio,
                               const Value& segments, double duration,
                               std::unique_ptr<SpeculativeSpeakerRun> speculative) {
  JobHost& jobs = host.jobs();
  const core::Clock& clock = jobs.clock();
  Value memo = TRY(host.load_memo_for_processing(job.memo_id));
  if (!request_snapshot_matches(memo)) return core::fail(std::string(kTranscriptChangedDuringSpeakers));
  const std::string hash = TRY(host.sha256_file(audio));

  const Value& asr = json_lookup::at(memo, "/provenance/asr");
  // Both conditions are needed: a cloud transcript without a requested count goes through the hash
  // check like a local one.
  const bool cloud_words = member(asr, "profile") == Value("cloud") && !member(job.request, "speaker_count").is_null();
  if (!cloud_words) {
    // With no recorded hash the present audio becomes the reference; a different hash ends the
    // stage before inference. The text is a copy, which matters because the writes below may
    // replace the object `asr` refers to.
    const auto recorded = text(member(asr, "normalized_sha256"));
    if (recorded && *recorded != hash) return core::fail(std::string(kRetranscribeAudioChanged));
    // A provenance that is not an object cannot hold the hash: it is rebuilt around it.
    if (!memo["provenance"].is_object()) memo["provenance"] = Value::object();
    if (!memo["provenance"]["asr"].is_object()) memo["provenance"]["asr"] = Value::object();
    memo["provenance"]["asr"]["normalized_sha256"] = hash;
  }

  const auto started = clock.mono_now();
  host.write_diagnostic(job, "source",
                        {{"source_fingerprint", segments_fingerprint(segments)},
                         {"segment_count", segments.is_array() ? segments.size() : 0}});
  EmbeddingProgress progress(jobs, job);
  const Value view = task_view(job.request, job.memo_id);
  SpeakerOutcome outcome = speculative ? join_speculative_run(job, *speculative, progress, clock)
                                       : run_own_worker(host, job, audio, memo, duration, view, progress);
  speculative.reset();

  if (const auto* failure = std::get_if<SpeakerFailure>(&outcome)) {
    // Tested first so that a cancelled job leaves no failed diarisation on the memo. In the other
    // case the failure is recorded, and the status of that step becomes the stage's own.
    if (job.cancelled()) return core::fail(std::string(kProcessingCancelled));
    return mark_speaker_diarization_failed(jobs, job, speaker_failure_message(*failure));
  }
  SpeakerInference inference = std::move(std::get<SpeakerInference>(outcome));
  TRY(check_cancelled(*job.cancel));
  TRY(jobs.report_progress(job, "organize", "speaker_finish"));

  const Value words = TRY(host.validate_cloud_words(memo, hash, duration));
  const Value& validations = member(words, "validations");
  // The validations are fetched for local transcripts too because the reordering takes them, but
  // only a cloud transcript with a requested count is held to them: one segment with another
  // status ends the stage before the commit.
  if (cloud_words && validations.is_array()) {
    for (const auto& v : validations)
      if (member(v, "status") != Value("validated")) return core::fail(std::string(kCloudWordsUnavailable));
  }

  const SpeakerRelabelling order = TRY(host.relabel_speakers_in_order(memo, words, inference));
  // Copied after the relabelling, which rewrites the turns inside `inference`; an earlier copy
  // would keep the old labels.
  Value result = inference.result;
  result["speaker_order"] = kSpeakerOrderPolicy;
  result["audio_sha256"] = hash;
  chain_event("stage_detail", with(view, {{"stage", "speaker_order"},
                                          {"policy", kSpeakerOrderPolicy},
                                          {"outcome", order.converged ? "success" : "not_converged"},
                                          {"relabeled", order.relabeled},
                                          {"rounds", order.rounds},
                                          {"cluster_count", member(result, "speaker_count")},
                                          {"transcript_speaker_count", order.transcript_speaker_count},
                                          {"silent_cluster_count", order.silent_cluster_count}}));
  host.write_diagnostic(job, "speaker-order",
                        {{"policy", kSpeakerOrderPolicy},
                         {"converged", order.converged},
                         {"relabeled", order.relabeled},
                         {"rounds", order.rounds},
                         {"transcript_speaker_count", order.transcript_speaker_count},
                         {"silent_cluster_count", order.silent_cluster_count}});

  TRY(check_cancelled(*job.cancel));
  // The files may have changed during inference, so the audio is hashed again before its hash is
  // committed with the result. The source recording is checked as well, against the hash in the
  // memo, since it can be replaced while the normalised file stays the same.
  if (TRY(host.sha256_file(audio)) != hash) return core::fail(std::string(kAudioChangedDuringSpeakers));
  const auto source = text(member(memo, "source_path"));
  if (!source) return core::fail(std::string(kRecordingFileMissing));
  const std::string source_hash = TRY(host.cached_file_sha256(*source));
  if (json_lookup::at(memo, "/audio_normalization/source_media_sha256") != Value(source_hash))
    return core::fail(std::string(kAudioChangedDuringSpeakers));

  const Value identity = TRY(host.run_identity(view, job, inference.speakers));
  TRY(check_cancelled(*job.cancel));
  const Value previous = json_lookup::at(memo, "/provenance/speaker_diarization");
  Value attribution = with(view, {{"stage", "speaker_attribution"}, {"reason_code", "segment_attribution"}});
  for (const char* counter :
       {"segment_overlap_count", "segment_nearest_count", "engine_segment_count", "word_overlap_count",
        "sentence_overlap_count", "sentence_nearest_count", "sentence_unit_count", "sentence_split_count",
        "word_nearest_count", "sustained_overlap_count", "sentence_divergent_unit_count", "speaker_timeline_run_count",
        "speaker_timeline_overlap_count", "speaker_timeline_overlap_seconds"})
    attribution[counter] = member(order.counters, counter);
  chain_event("stage_detail", attribution);

  auto span = StageSpan::begin("speaker_commit", view, clock);
  const Value input{{"segments", segments},
                    {"audio_sha256", hash},
                    {"memo", memo},
                    {"cloud_words", cloud_words},
                    {"previous_diarization", previous},
                    {"diarization", result},
                    {"identity", identity},
                    {"relabeled_segments", order.segments},
                    {"transcript_spans", order.spans},
                    {"timing_receipt", order.receipt},
                    {"attribution_counters", order.counters}};
  auto committed = host.commit_speaker_attribution(job, input);
  if (!committed) {
    std::move(span).end_with_result(committed);
    return core::fail(committed.error());
  }
  const Value state = json_lookup::at(*committed, "/speaker_diarization/state");
  // A commit without an error can still have been turned down because the memo changed meanwhile;
  // the span then closes as rejected and the stage returns success.
  if (state == Value("complete")) {
    std::move(span).end_with_outcome("success", {{"committed", true},
                                                 {"previous_revision", member(memo, "revision")},
                                                 {"revision", member(*committed, "revision")},
                                                 {"source_revision", member(memo, "revision")}});
  } else {
    std::move(span).end_with_outcome("rejected", {{"reason_code", "fence_conflict"}, {"committed", false}});
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.mono_now() - started).count();
  // Written for accepted and rejected commits alike, with `phase` telling them apart; a store
  // error has returned before this.
  host.write_diagnostic(job, "persistence",
                        {{"phase", state}, {"count", order.counters}, {"elapsed_ms", std::max<int64_t>(0, elapsed)}});
  return {};
}

}  // namespace pipeline

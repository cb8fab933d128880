/*
 * Plays one fixture through a live transcription session at real-time pace and turns the outcome
 * into the attempt record. The audio is hashed, converted, read back in chunks and pushed to the
 * session, while two hooks placed in its environment collect events in a shared list and write the
 * transcript sidecar. After the drain, sample counts, final state, sidecar and fresh hashes are
 * judged together. The record gets a provisional live_replay member before the session starts, so
 * an early return still tells the job loop about the worker. The hooks may outlive the call, so
 * they own or share what they capture, and one gate cuts them off.
 */
#include "evaluation_run/live_replay_case.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/digest.h"
#include "core/fs.h"
#include "core/wav_reader.h"
#include "evaluation_run/compatibility.h"
#include "evaluation_run/live_replay_job.h"
#include "evaluation_run/replay_events.h"
#include "live_transcription/transcript.h"
#include "local_ai_models/file_hash.h"
#include "recording/transcription/live_session.h"
#include "runtime_journal/journal.h"
#include "version_access/version_access.h"

namespace evaluation {
namespace {

namespace fs = std::filesystem;
namespace rt = recording::transcription;
using core::json::Value;
using Seconds = std::chrono::duration<double>;

// Open while the case runs; closed when it returns, after the session has gone.
struct CaseGate {
  // Held for the whole body of a hook, not only for the test of `open`, so closing waits for a
  // call in progress and none can start its work afterwards.
  std::mutex mu;
  bool open = true;  // guarded by mu
  struct Closer {
    std::shared_ptr<CaseGate> gate;
    ~Closer() {
      std::lock_guard lock(gate->mu);
      gate->open = false;
    }
  };
};

// A member that is not a string reads as empty, so a caller that must tell the two apart tests the
// type itself.
std::string text_or_empty(const Value& object, std::string_view name) {
  const Value& v = core::json::member(object, name);
  return v.is_string() ? v.get<std::string>() : std::string();
}

}  // namespace

std::string replay_number(size_t attempt) { return fmt::format("{:03}", attempt); }

// Succeeds only for a completed replay. On an early return `record` keeps what was filled in so
// far, and its status stays as the caller set it. `attempt` names the files in `run_dir`, so two
// calls with the same number would write over each other.
core::Status run_live_replay_case(const LiveReplayCaseServices& s, const fs::path& run_dir, size_t attempt,
                                  const Value& test_case, const Value& job, const Value& entry,
                                  const std::string& runtime_version, Value& record) {
  // Held to the end: no update may swap the program while a replay runs.
  auto access = TRY(version_access::acquire_version_access(true));
  const Value& input = core::json::member(test_case, "input_path");
  if (!input.is_string()) return core::fail("Missing replay input");
  const fs::path fixture = input.get<std::string>();
  const std::string fixture_sha = TRY(local_ai_models::sha256_file(fixture, local_ai_models::never_stopped));
  const std::string expected_sha = text_or_empty(test_case, "sha256");
  // Compared as exact text: a missing hash or a different spelling counts as changed, and the
  // fixture is refused before any conversion or session begins.
  if (!core::json::member(test_case, "sha256").is_string() || expected_sha != fixture_sha)
    return core::fail("Replay source identity changed");

  const std::string number = replay_number(attempt);
  // Attempt 7 gives live-007-input.wav, live-007-transcript.json and live-007-events.json.
  const fs::path normalized = run_dir / ("live-" + number + "-input.wav");
  const fs::path sidecar = run_dir / ("live-" + number + "-transcript.json");
  const fs::path events_file = run_dir / ("live-" + number + "-events.json");
  const auto normalize_start = s.clock->mono_now();
  // An extraction that fails returns its own error through TRY; a plain false means that it ran
  // and found no audio.
  if (!TRY(s.extract_audio(fixture, normalized, kLiveReplaySampleRate)))
    return core::fail("No audio stream in replay fixture");
  record["normalization_seconds"] = Seconds(s.clock->mono_now() - normalize_start).count();
  // Baseline for the converted copy, whose path the session receives; hashing it again after the
  // drain shows whether it changed meanwhile.
  const std::string normalized_sha = TRY(local_ai_models::sha256_file(normalized, local_ai_models::never_stopped));
  auto wav = core::WavReader::open(normalized);
  if (!wav) return core::fail(wav.error().message);
  const core::WavFormat format = wav->format();
  // Pacing and the duration check divide sample counts by 48000, which gives audio time only for
  // one channel at that rate.
  if (format.sample_rate != kLiveReplaySampleRate || format.channels != 1 || format.bits_per_sample != 16)
    return core::fail("Expected mono48k PCM16 replay input");
  const uint64_t expected = wav->total_samples();
  // With zero samples, submitted, accepted and expected would all agree without anything having
  // been transcribed.
  if (expected == 0) return core::fail("Replay input has no decoded samples");

  const std::string session_id = "evaluation-live-" + number;
  const std::string model_id = text_or_empty(entry, "id");
  runtime_journal::record("evaluation", "evaluation_run_started",
                          Value{{"session_id", session_id}, {"model_id", model_id}, {"kind", "job"}});

  // One origin for pacing, event times and drift. It is taken before the session exists, so
  // start-up time counts: if that takes 0.35 s, the chunks due at 0.1, 0.2 and 0.3 s go in without
  // a sleep.
  const auto start = s.clock->mono_now();
  auto list = std::make_shared<ReplayEventList>();
  const ReplayListener listener{session_id, start, s.clock, list};
  // Stops only the capture of events; forwarding goes on until the gate closes.
  auto listening = std::make_shared<std::atomic<bool>>(true);
  // A worker that never drained is left running; once the case returns, what it does no longer
  // reaches the caller's emit (whose owner may be gone) nor the sidecar already judged.
  auto gate = std::make_shared<CaseGate>();
  // Must be declared before the session: locals are destroyed in reverse order, so on an early
  // return the session goes first and the gate closes after it.
  const CaseGate::Closer close_gate{gate};
  rt::LiveEnvironment env = s.environment();
  // The old emit is copied into `forward` before the assignment replaces it. Both hooks lock the
  // same non-recursive mutex, and `forward` runs under it, so it must not call back into either of
  // them.
  env.emit = [forward = env.emit, listener, listening, gate](const std::string& event, const Value& payload) {
    std::lock_guard lock(gate->mu);
    if (!gate->open) return;
    if (listening->load()) {
      // The recorders parse text. A string payload is taken as that text; dumping it would quote
      // it again, and it would parse to a bare string without a session_id.
      const std::string text = payload.is_string() ? payload.get<std::string>() : payload.dump();
      if (event == "recording-whisper-sentence") record_sentence_event(listener, text);
      else if (event == "recording-transcript") record_transcript_event(listener, text);
    }
    if (forward) forward(event, payload);
  };
  // Every checkpoint of the session lands in the sidecar, so one that never settled leaves its last.
  env.write_checkpoint = [sidecar, gate](const fs::path&, const rt::LiveTranscriptState& state) -> core::Status {
    std::lock_guard lock(gate->mu);
    // Success rather than an error, so a worker left running is not told that its checkpoint
    // failed.
    if (!gate->open) return {};
    return live_transcription::write_live_transcript(sidecar, state);
  };
  // The session runs on the clock that paces the chunks, so a substitute clock drives both.
  env.clock = s.clock;

  // Written before the session starts: started but not complete is what makes the job stop, so a
  // return before the drain result is known counts as a worker still running.
  record["live_replay"] = Value{{"protocol", kLiveReplayProtocol},  {"session_id", session_id},
                                {"worker_started", true},          {"worker_complete", false},
                                {"sample_rate", kLiveReplaySampleRate}, {"chunk_samples", kLiveReplayChunkSamples},
                                {"expected_samples", expected}};
  rt::LiveStartOptions options;
  options.session_id = session_id;
  options.recording_path = normalized;
  options.language = core::json::member(job, "language").is_string() ? text_or_empty(job, "language") : "auto";
  options.model_id = model_id;
  auto session = rt::start_live_transcription(std::move(env), std::move(options));

  // Each chunk is due when the clock since S reaches the audio time of its end; a late one is
  // never made up by skipping, its drift grows instead.
  uint64_t delivered = 0;
  // Counts pushed chunks, not samples; it becomes frame_count.
  uint64_t frames = 0;
  Value drifts = Value::array();
  // A read error ends delivery but not the case: the session is still drained and judged, and the
  // error then rules out completion.
  std::optional<std::string> input_error;
  for (;;) {
    auto chunk = wav->read_i16(kLiveReplayChunkSamples);
    if (!chunk) {
      input_error = chunk.error().message;
      break;
    }
    if (chunk->empty()) break;
    // The third full chunk is due at (9600 + 4800) / 48000 = 0.3 s. The end of the chunk counts
    // because a live source could not hand over audio before it was captured. A shorter last chunk
    // is due correspondingly earlier.
    const double due = static_cast<double>(delivered + chunk->size()) / kLiveReplaySampleRate;
    const auto due_at = start + std::chrono::duration_cast<core::Clock::MonoTime::duration>(Seconds(due));
    if (const auto now = s.clock->mono_now(); due_at > now) s.clock->sleep_for(due_at - now);
    // Measured after the sleep and before the push: a chunk due at 0.3 s and handed over at 0.42 s
    // gives 0.12. Time spent in a slow push shows up in the next chunk's drift.
    drifts.push_back(Seconds(s.clock->mono_now() - start).count() - due);
    std::vector<float> samples(chunk->size());
    // Maps -32768 to -1.0 and 32767 to just under 1.0.
    for (size_t i = 0; i < chunk->size(); ++i) samples[i] = static_cast<float>((*chunk)[i]) / 32768.0f;
    rt::push_live_samples(*session, samples);
    delivered += chunk->size();
    ++frames;
    // Used here to read the state: pushing goes on after it, so the loop relies on this call not
    // ending the session. A session in error gets no more audio but is still drained and judged.
    if (rt::finish_live_transcription(*session).status == "error") break;
  }

  const auto drain_start = s.clock->mono_now();
  (void)rt::drain_live_transcription(*session);
  // Drops the fraction, so a limit of 119 compared with <= keeps waiting at 119.9 s and ends at
  // 120 s; the second limit of 59 likewise ends at 60 s.
  const auto whole_seconds_since = [&](core::Clock::MonoTime from) {
    return std::chrono::duration_cast<std::chrono::seconds>(s.clock->mono_now() - from).count();
  };
  while (!rt::join_live_worker(*session) && whole_seconds_since(drain_start) <= kReplayDrainLimitSeconds)
    s.clock->sleep_for(kReplayDrainPoll);
  // Asked again because the worker may have ended during the last sleep. Otherwise the session is
  // told of the timeout and gets a second, shorter wait to wind down.
  if (!rt::join_live_worker(*session)) {
    rt::fail_drain_timeout(*session);
    const auto second = s.clock->mono_now();
    while (!rt::join_live_worker(*session) && whole_seconds_since(second) <= kReplaySecondDrainSeconds)
      s.clock->sleep_for(kReplayDrainPoll);
  }
  const bool worker_complete = rt::join_live_worker(*session);
  const Value queue_error = session->queue_failure() ? Value(std::string(*session->queue_failure())) : Value();
  // The real figures replace the provisional ones before the steps that can still return early,
  // such as writing the events file, so the job judges the worker by its actual end.
  Value& live = record["live_replay"];
  live["worker_complete"] = worker_complete;
  live["submitted_samples"] = delivered;
  live["accepted_samples"] = session->accepted_samples();
  live["queue_error"] = queue_error;
  live["finish_drain_seconds"] = Seconds(s.clock->mono_now() - drain_start).count();
  live["delivery_drift_seconds"] = drifts;
  record["processing_seconds"] = Seconds(s.clock->mono_now() - start).count();

  const rt::LiveTranscriptState final_state = rt::finish_live_transcription(*session);
  const double drain_seconds = Seconds(s.clock->mono_now() - drain_start).count();
  // Capture stops before the list is copied. A hook already past its check may still append, but
  // the latency, the events file and the record all use this one copy and so agree.
  listening->store(false);
  std::vector<Value> events;
  {
    std::lock_guard lock(list->mu);
    events = list->records;
  }
  const Value latency = sentence_latency_summary(events);
  TRY(write_replay_events(events_file, session_id, events));

  // A sidecar that is missing or does not parse leaves this empty, which counts as a mismatch
  // instead of ending the case here.
  std::optional<Value> durable;
  if (auto text = core::fs::read_file(sidecar))
    if (auto parsed = core::json::parse(*text)) durable = std::move(*parsed);
  // The final state is parsed from its own JSON text, so both sides of the comparison are parsed
  // values.
  auto final_value = core::json::parse(final_state.to_json());
  if (!final_value) return core::fail(final_value.error().message);
  const bool durable_matches = durable && same_json(*durable, *final_value);
  const std::string fixture_after = TRY(local_ai_models::sha256_file(fixture, local_ai_models::never_stopped));
  const std::string normalized_after = TRY(local_ai_models::sha256_file(normalized, local_ai_models::never_stopped));

  // Stays true when there are no segments, so an empty transcript does not by itself fail the
  // case.
  bool all_final = true;
  for (const auto& segment : final_state.segments) all_final = all_final && segment.finalized;
  const double expected_seconds = static_cast<double>(expected) / kLiveReplaySampleRate;
  // `delivered` counts what was pushed and accepted_samples() what the session took, so both must
  // equal the input. The duration tolerance is about 1.05 samples at 48 kHz: one sample off
  // (0.0000208 s) passes, two (0.0000417 s) fail.
  const bool completed = queue_error.is_null() && worker_complete && durable_matches &&
                         session->accepted_samples() == expected && final_state.status == "finished" &&
                         final_state.error.empty() && all_final && text_or_empty(job, "model") == final_state.model &&
                         final_state.session_id == session_id && delivered == expected &&
                         std::fabs(final_state.processed_seconds - expected_seconds) <= kReplayDurationTolerance &&
                         expected_sha == fixture_after && normalized_after == normalized_sha && !input_error;
  runtime_journal::record("evaluation", "evaluation_run_returned",
                          Value{{"session_id", session_id},
                                {"model_id", model_id},
                                {"kind", "job"},
                                {"worker_complete", worker_complete},
                                {"accepted_samples", session->accepted_samples()},
                                {"submitted_samples", delivered},
                                {"checkpoint_persisted", durable_matches},
                                {"outcome", completed ? "ok" : "failed"}});

  Value segments = Value::array();
  for (const auto& segment : final_state.segments) segments.push_back(segment.to_json());
  const Value provenance{{"profile", "local-live-replay"},
                         {"model", final_state.model},
                         {"runtime", core::json::member(entry, "runtime")},
                         {"runtime_version", runtime_version},
                         {"provider", "native-default"},
                         {"assets", core::json::member(entry, "assets")},
                         {"normalized_sha256", normalized_sha},
                         {"source_media_sha256", core::json::member(test_case, "sha256")},
                         {"live_replay_protocol", kLiveReplayProtocol}};
  // Filled for an incomplete replay too, with status "error", so partial segments stay readable.
  // The duration comes from the input's sample count, not from the transcript.
  record["memo"] = Value{{"segments", std::move(segments)},
                         {"asr_complete", completed},
                         {"duration", expected_seconds},
                         {"status", completed ? "ready" : "error"},
                         {"provenance", Value{{"asr", provenance}}},
                         {"speaker_diarization",
                          Value{{"state", "not_applicable"}, {"reason", "live recognizer has no speaker diarization"}}}};
  record["persisted"] = durable_matches;
  record["persistence"] = "production-live-transcript-sidecar";
  record["processing_seconds"] = Seconds(s.clock->mono_now() - start).count();
  record["source_sha256_after"] = fixture_after;
  // Not wrapped in TRY: an unreadable sidecar is a result to record, as null, while the events
  // file was written above and must be readable.
  const auto sidecar_sha = local_ai_models::sha256_file(sidecar, local_ai_models::never_stopped);
  const std::string events_sha = TRY(local_ai_models::sha256_file(events_file, local_ai_models::never_stopped));

  // Replaces the whole earlier object, so worker_started and worker_complete must be repeated here
  // for the job's drain check.
  record["live_replay"] = Value{{"protocol", kLiveReplayProtocol},
                                {"session_id", session_id},
                                {"worker_started", true},
                                {"sample_rate", kLiveReplaySampleRate},
                                {"chunk_samples", kLiveReplayChunkSamples},
                                {"expected_samples", expected},
                                {"submitted_samples", delivered},
                                {"accepted_samples", session->accepted_samples()},
                                {"queue_error", queue_error},
                                {"frame_count", frames},
                                {"processed_seconds", final_state.processed_seconds},
                                {"worker_complete", worker_complete},
                                {"durable_sidecar_matches", durable_matches},
                                {"sidecar_file", sidecar.filename().string()},
                                {"sidecar_sha256", sidecar_sha ? Value(*sidecar_sha) : Value()},
                                {"event_file", events_file.filename().string()},
                                {"event_sha256", events_sha},
                                {"events", events},
                                {"delivery_drift_seconds", drifts},
                                {"finish_drain_seconds", drain_seconds},
                                {"translation", false},
                                {"batch_refinement", false},
                                {"error", final_state.error},
                                {"whisper_metrics", final_state.live_metrics},
                                {"sentence_latency", latency}};
  record["status"] = completed ? "completed" : "failed";
  // The last use of the session is above. The gate is still open here, so events sent during its
  // teardown are still forwarded.
  session.reset();
  if (completed) return {};
  // The job stores this text as the attempt's error; a read error appears as Some("...") with JSON
  // quoting.
  return core::fail(fmt::format("Live replay incomplete: worker={}, durable={}, state={}, submitted={}/{}, input_error={}; {}",
                                worker_complete, durable_matches, final_state.status, delivered, expected,
                                input_error ? "Some(" + Value(*input_error).dump() + ")" : std::string("None"),
                                final_state.error));
}

}  // namespace evaluation

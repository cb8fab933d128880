/*
 * Checks a cloud audio model by sending it one whole confirmed recording and storing the verdict
 * on the model. A request passes through destination lookup, confirmation match and extraction to
 * a temporary copy, and the source's hash is compared again before the copy leaves. The copy then
 * goes to transcribe_recording, or for the live role a replay thread feeds it through a bounded
 * channel into run_live_session. Both routes return one result value, judged by the same test.
 * Refusals before sending return an error and record nothing, while a failed run is still recorded
 * and answered as a normal response.
 */
#include "cloud_speech/verify.h"

#include <thread>

#include "cloud_ai/selections.h"
#include "cloud_speech/authorize.h"
#include "cloud_speech/listen.h"
#include "cloud_speech/transcribe.h"
#include "core/fs.h"
#include "core/uuid.h"
#include "core/wav_reader.h"
#include "media_core_binding/media_ops.h"
#include "version_access/version_access.h"

namespace cloud_asr {

using core::json::member;
using namespace std::chrono_literals;

bool stream_wav_chunks(const std::filesystem::path& wav, LiveAudioChannel& channel, const std::function<void()>& arm) {
  auto reader = core::WavReader::open(wav);
  if (!reader) return false;
  // One producer: a free place stays free until this thread fills it.
  auto push = [&channel](LiveAudioCommand command) {
    // Space is awaited before try_push, so a full channel delays a command rather than losing it.
    // The closed check ends the wait when the session has stopped reading; without it this loop
    // would spin forever.
    while (channel.size() >= channel.capacity()) {
      if (channel.closed()) return false;
      std::this_thread::sleep_for(1ms);
    }
    return channel.try_push(std::move(command));
  };
  for (;;) {
    auto chunk = reader->read_i16(kReplayChunkSamples);
    if (!chunk) return false;
    if (chunk->empty()) break;
    LiveAudioCommand command;
    command.samples.reserve(chunk->size());
    // Dividing by 32768 maps the 16-bit range into -1.0 up to just under 1.0: -32768 becomes -1.0,
    // 16384 becomes 0.5 and 32767 about 0.99997.
    for (int16_t s : *chunk) command.samples.push_back(static_cast<float>(s) * (1.0f / 32768.0f));
    if (!push(std::move(command))) return false;
  }
  // Runs once every sample is queued but before Stop is pushed, so its effect is in place before
  // the consumer can see the stop command, even if Stop has to wait for a free place.
  if (arm) arm();
  return push({LiveAudioCommand::Kind::Stop, {}});
}

namespace {

constexpr std::string_view kVerifyConfirm =
    "Explicitly confirm this complete recording and audio destination before verification";

// Removes the verification copy and its live transcript on every way out.
struct VerificationCopyRemover {
  std::filesystem::path wav;
  ~VerificationCopyRemover() {
    // The error_code overloads keep this destructor from throwing, and a file that was never
    // created, such as the transcript in the file role, is no error.
    std::error_code ec;
    std::filesystem::remove(wav, ec);
    std::filesystem::path json = wav;
    std::filesystem::remove(json.replace_extension("json"), ec);
  }
};

// Gives the media core's extraction the AudioExtraction signature, so it can stand in when the
// input brings none.
core::Result<bool> media_core_extraction(const std::filesystem::path& source, const std::filesystem::path& copy,
                                         int32_t sample_rate, const std::atomic<int32_t>* cancel) {
  return media_core::extract_audio_wav(source, copy, sample_rate, cancel);
}

// The live role: the copy replayed as a live stream through the live session.
core::Result<Value> verify_by_live_replay(const VerifyInput& in, const Value& target, const std::filesystem::path& copy) {
  // Shared by the replay thread and the session's receive port. Its 64 places of 4800 samples hold
  // 307200 samples, 6.4 seconds at the 48000 Hz used for the live role, so a long recording is
  // never queued whole.
  auto channel = std::make_shared<LiveAudioChannel>(64);
  LiveCompletion completion;
  std::mutex snapshot_mu;
  Value latest = nullptr;  // guarded by snapshot_mu
  std::atomic<bool> never_cancelled{false};
  const core::Clock& clock = *in.clock;

  // Holds the channel and path by value but completion and clock by reference, so the thread must
  // be joined before this function returns.
  std::thread replay([channel, &completion, &clock, copy] {
    (void)stream_wav_chunks(copy, *channel, [&] { release_session_lock(completion, clock); });
    // A replay that stopped early drops its end: the session sees the input end.
    channel->close();
  });

  LiveSessionInput session;
  session.writer = in.writer;
  session.session_id = core::json::member_text(in.request, "memo_id");
  std::filesystem::path transcript = copy;
  session.session_path = transcript.replace_extension("json");
  session.cancelled = &never_cancelled;
  session.destination = target;
  session.clock = in.clock;
  session.open_wire = in.open_wire;
  session.ports.receive = [channel](LiveAudioCommand& out) {
    auto command = channel->try_pop();
    if (!command) return channel->closed() ? LivePoll::Closed : LivePoll::Empty;
    out = std::move(*command);
    return LivePoll::Command;
  };
  const std::filesystem::path transcript_path = session.session_path;
  // A fresh live state: the recording's id as its session, the destination's model.
  const LiveSnapshotPublisher publish_state =
      in.live_publisher ? in.live_publisher(session.session_id, core::json::member_text(target, "model_id"))
                        : LiveSnapshotPublisher();
  // Keeps the newest snapshot as this function's result and also publishes it. The lock covers
  // only the assignment, so file or front end work never runs under it.
  session.ports.publish = [&](const Value& snapshot, std::string_view status) -> core::Status {
    {
      std::lock_guard lock(snapshot_mu);
      latest = snapshot;
    }
    if (publish_state) return publish_state(transcript_path, snapshot, status);
    return core::fs::atomic_replace(transcript_path, snapshot.dump());
  };
  session.ports.arm_stop_deadline = [&] { release_session_lock(completion, clock); };
  session.ports.stop_deadline_remaining = [&] { return stop_deadline_remaining(completion, clock); };
  const core::Status outcome = run_live_session(session);
  // Closing comes before the join: a session that ended early may leave the replay waiting on a
  // full channel, and only the close releases it.
  channel->close();
  replay.join();
  // Checked only after the join, because leaving with a joinable std::thread would terminate the
  // process. If nothing was published, the value returned below is still null.
  if (!outcome) return std::unexpected(outcome.error());
  std::lock_guard lock(snapshot_mu);
  return latest;
}

}  // namespace

core::Result<Value> verify_audio_capability(const VerifyInput& in) {
  auto access = TRY(version_access::acquire_version_access(true));
  const Value& memo_v = member(in.request, "memo_id");
  if (!memo_v.is_string()) return core::fail("Choose a recording for explicit audio verification");
  const std::string memo_id = memo_v.get<std::string>();
  const std::string role = core::json::member_text(in.request, "role");
  std::optional<Value> destination;
  {
    // The writer lock lasts only for this lookup. It is taken again for the verdict, so other
    // writers are not held up by it during extraction and sending.
    auto guard = TRY(workspace_database::lock_writer_checked(*in.writer));
    std::optional<std::string_view> model;
    if (in.model_id) model = *in.model_id;
    destination = TRY(cloud_ai::resolve_audio_connection(guard.connection(), memo_id, role, model));
  }
  if (!destination) return core::fail("Choose a cloud audio model");
  const AudioIdentity identity = TRY(load_recording_audio_identity(*in.writer, memo_id));
  // The confirmation must fit both the destination just resolved and the current source hash, so a
  // changed model or changed audio is refused before a copy is made.
  if (!confirmation_matches(*destination, member(in.request, "cloud_audio_submission"), identity.source_sha256))
    return core::fail(std::string(kVerifyConfirm));
  Value target = *destination;
  target["source_sha256"] = identity.source_sha256;
  target["owner_kind"] = "memo";
  target["submission"] = "manual";
  const Value& language_v = member(in.request, "language");
  // A missing or non-text language counts as "auto" and passes the same validation as a given one.
  target["language"] = TRY(validate_cloud_language(language_v.is_string() ? language_v.get<std::string>() : "auto"));

  const bool live = role == "transcription_live";
  // Declared before extraction, so a partly written copy is also removed when extraction or a
  // later step fails. The live replay has joined its thread by then.
  VerificationCopyRemover remover;
  remover.wav = in.workspace_root / "uploads" / memo_id / ("audio-verify-" + core::new_uuid_v4() + ".wav");
  std::atomic<int32_t> cancel{0};
  const Value& source = member(identity.memo, "source_path");
  if (!source.is_string()) return core::fail("Recording audio unavailable");
  const AudioExtraction& extract = in.extract ? in.extract : AudioExtraction(media_core_extraction);
  // Two failures are told apart: an extraction error returns as it is, while false means the
  // source has no audio stream.
  const bool has_audio = TRY(extract(source.get<std::string>(), remover.wav, live ? 48000 : 16000, &cancel));
  if (!has_audio) return core::fail("This recording contains no audio stream");
  double duration = 0;
  {
    auto reader = core::WavReader::open(remover.wav);
    // Zero channels or a zero rate are refused here because both are divisors below. For example,
    // 2880000 samples in one channel at 48000 Hz give 60 seconds.
    if (!reader || reader->format().channels == 0 || reader->format().sample_rate == 0)
      return core::fail("Prepared verification audio is unavailable");
    const uint64_t frames = reader->total_samples() / reader->format().channels;
    duration = static_cast<double>(frames) / reader->format().sample_rate;
  }
  if (!(duration > 0 && duration <= 7200.0))
    return core::fail("Choose positive verification audio no longer than two hours; the entire recording is sent");
  // The source is hashed again after extraction has read it. A different hash means the copy may
  // not hold the confirmed audio, so it is not sent.
  const AudioIdentity again = TRY(load_recording_audio_identity(*in.writer, memo_id));
  if (again.source_sha256 != identity.source_sha256) return core::fail(std::string(kVerificationChanged));

  core::Result<Value> outcome = core::fail(std::string(kNotEstablished));
  if (!live) {
    TranscribeInput file;
    file.writer = in.writer;
    file.memo_id = memo_id;
    file.destination = target;
    file.audio_path = remover.wav;
    file.cancel = &cancel;
    file.duration_seconds = duration;
    file.clock = in.clock;
    outcome = transcribe_recording(file);
  } else {
    outcome = verify_by_live_replay(in, target, remover.wav);
  }
  // All three conditions are needed: a run that completes with an empty segment list, as silence
  // might give, proves nothing about word timing or speakers.
  const bool established = outcome && core::json::is_true(member(*outcome, "complete")) &&
                           member(*outcome, "segments").is_array() && !member(*outcome, "segments").empty();
  Value model;
  {
    auto guard = TRY(workspace_database::lock_writer_checked(*in.writer));
    // A failed run is stored too, with the general message; the route's own error text goes only
    // into the response.
    const core::Status verdict = established ? core::Status() : core::Status(core::fail(std::string(kNotEstablished)));
    model = TRY(cloud_ai::record_audio_verification(guard.connection(), target, verdict));
  }
  Value response = Value::object();
  response["model"] = std::move(model);
  response["complete"] = established;
  // Null on success, else the route's own message. The no-words text covers a run that returned
  // without error but did not meet the test, and an error with an empty message.
  if (established) response["error"] = nullptr;
  else if (!outcome && !outcome.error().message.empty()) response["error"] = outcome.error().message;
  else response["error"] = kNoSpeechWords;
  response["scope"] = "entire recording";
  response["duration_seconds"] = duration;
  return response;
}

// Leaves extract and open_wire empty, so the real extraction and live connection are used. A
// model_id that is not text stays unset, and the lookup runs without a chosen model.
core::Result<Value> verify_model_audio(workspace_database::WorkspaceWriter& writer,
                                       const std::filesystem::path& workspace_root, const Value& values,
                                       const core::Clock& clock, LivePublisherFactory live_publisher) {
  VerifyInput in;
  in.live_publisher = std::move(live_publisher);
  in.writer = &writer;
  in.workspace_root = workspace_root;
  const Value& model = member(values, "model_id");
  if (model.is_string()) in.model_id = model.get<std::string>();
  in.request = member(values, "body");
  in.clock = &clock;
  return verify_audio_capability(in);
}

}  // namespace cloud_asr

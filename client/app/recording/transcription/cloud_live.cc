/*
 * Connects a cloud transcription session to a recording's audio queue, transcript state and stop
 * deadline. Audio messages are polled from the queue and translated into session commands, and
 * snapshots come back through the publish port. Recordings and explicit verifications share one
 * publishing routine, which changes the state under its mutex, then writes the file and emits the
 * event from a copy. The session runs inside the call that starts it, so its ports can borrow from
 * the caller's inputs.
 */
#include "recording/transcription/cloud_live.h"

#include "recording/state_documents.h"

#include "cloud_speech/listen.h"
#include "cloud_speech/live_session.h"
#include "recording/transcription/live_session.h"

namespace recording::transcription {

namespace {

// The segment is first brought into the cloud module's record form. That record must hold all five
// fields with these types: indexing a const JSON object by a missing key is undefined, and get
// throws on a wrong type.
live_transcription::Segment cloud_live_segment(const Json& segment) {
  const Json record = cloud_asr::live_segment_record(segment);
  live_transcription::Segment s;
  s.id = record["id"].get<uint64_t>();
  s.start = record["start"].get<double>();
  s.end = record["end"].get<double>();
  s.text = record["text"].get<std::string>();
  s.finalized = record["finalized"].get<bool>();
  return s;
}

}  // namespace

namespace {

using Emit = std::function<void(const std::string& event, const Json& payload)>;

// One publication: the state takes the snapshot, the live transcript file at `transcript` is
// written from a copy of it and the front end is told.
core::Status publish_snapshot_to(const std::filesystem::path& transcript, std::mutex& mu, LiveTranscriptState& state,
                                 const Emit& emit, const Json& snapshot, std::string_view status) {
  // Lets the file write and the emit run without the lock, so a slow disk does not hold up other
  // users of the state.
  LiveTranscriptState copy;
  {
    std::lock_guard lock(mu);
    // An error status is final: a later snapshot changes nothing, writes no file and emits no
    // event.
    if (state.status == "error") return core::fail(std::string(cloud_asr::kLiveStopped));
    state.status = std::string(status);
    const Json& coverage = core::json::member(snapshot, "coverage");
    const Json& submitted = core::json::member(coverage, "submitted_seconds");
    // Without a numeric submitted_seconds the progress falls to 0.0; the earlier value is not
    // kept.
    state.processed_seconds = submitted.is_number() ? submitted.get<double>() : 0.0;
    ++state.revision;
    state.cloud = snapshot;
    // Each snapshot carries the full list, so segments are replaced, not appended. If "segments"
    // is not an array, the list ends up empty.
    state.segments.clear();
    const Json& segments = core::json::member(snapshot, "segments");
    if (segments.is_array())
      for (const Json& s : segments) state.segments.push_back(cloud_live_segment(s));
    copy = state;
  }
  // A failed write returns before the emit, so the front end is not told of a revision that was
  // not written. The state in memory keeps the new snapshot and revision all the same.
  TRY(::recording::write_live_checkpoint_file(transcript, copy));
  if (emit) {
    Json segments = Json::array();
    for (const auto& s : copy.segments) segments.push_back(s.to_json());
    Json payload = Json::object();
    payload["session_id"] = copy.session_id;
    payload["model"] = copy.model;
    payload["status"] = copy.status;
    payload["error"] = copy.error;
    payload["processed_seconds"] = copy.processed_seconds;
    payload["revision"] = copy.revision;
    // The event carries the complete list in "segments", so the single-segment member is null.
    payload["segment"] = nullptr;
    payload["segments"] = std::move(segments);
    payload["cloud"] = copy.cloud;
    emit("recording-transcript", payload);
  }
  return {};
}

}  // namespace

core::Status publish_cloud_snapshot(const CloudLiveInputs& in, const Json& snapshot, std::string_view status) {
  // Both pointers are dereferenced in the call below, so they are checked here first.
  if (!in.state_mu || !in.state) return core::fail(std::string(kLiveStateUnavailable));
  return publish_snapshot_to(in.recording_path.parent_path() / live_transcription::kLiveTranscriptFileName, *in.state_mu,
                             *in.state, in.emit, snapshot, status);
}

cloud_asr::LivePublisherFactory verification_live_publishers(Emit emit) {
  return [emit = std::move(emit)](const std::string& session_id, const std::string& model) {
    // Created on each factory call and owned by the returned publisher. Successive snapshots of
    // one verification therefore share a state and a rising revision, while separate verifications
    // never mix.
    auto mu = std::make_shared<std::mutex>();
    auto state = std::make_shared<LiveTranscriptState>();
    state->session_id = session_id;
    state->model = model;
    return cloud_asr::LiveSnapshotPublisher(
        [emit, mu, state](const std::filesystem::path& transcript, const Json& snapshot, std::string_view status) {
          return publish_snapshot_to(transcript, *mu, *state, emit, snapshot, status);
        });
  };
}

core::Status run_cloud_live_session(const CloudLiveInputs& in) {
  // These six are required. The emitter may be empty, and a missing clock falls back to the real
  // one.
  if (!in.writer || !in.state_mu || !in.state || !in.audio || !in.cell || !in.stop)
    return core::fail("Live session unavailable");
  const core::Clock& clock = in.clock ? *in.clock : core::real_clock();
  cloud_asr::LiveSessionInput session;
  {
    // The state is shared with other holders of this mutex, so even the id is copied under the
    // lock.
    std::lock_guard lock(*in.state_mu);
    session.session_id = in.state->session_id;
  }
  // The session gets raw pointers here; the shared pointers in `in` keep their targets alive while
  // this function runs.
  session.writer = in.writer.get();
  session.session_path = in.recording_path.parent_path() / live_transcription::kLiveTranscriptFileName;
  session.cancelled = in.stop.get();
  session.destination = in.cloud_config;
  session.clock = &clock;
  std::shared_ptr<LiveAudioQueue> audio = in.audio;
  session.ports.receive = [audio](cloud_asr::LiveAudioCommand& out) {
    std::optional<LiveAudioMessage> message = audio->try_pop();
    // With no message at hand, Empty says that more may come and Closed that the audio has ended.
    if (!message) return audio->closed() ? cloud_asr::LivePoll::Closed : cloud_asr::LivePoll::Empty;
    switch (message->kind) {
      case LiveAudioMessage::Kind::Samples:
        out.kind = cloud_asr::LiveAudioCommand::Kind::Samples;
        out.samples = std::move(message->samples);
        break;
      case LiveAudioMessage::Kind::Pause:
        out.kind = cloud_asr::LiveAudioCommand::Kind::Pause;
        break;
      case LiveAudioMessage::Kind::Resume:
        out.kind = cloud_asr::LiveAudioCommand::Kind::Resume;
        break;
      case LiveAudioMessage::Kind::Finish:
        // The queue's Finish is what the cloud session knows as Stop.
        out.kind = cloud_asr::LiveAudioCommand::Kind::Stop;
        break;
    }
    return cloud_asr::LivePoll::Command;
  };
  // Holds `in` by reference, as the deadline ports hold the clock, so the ports must not be used
  // after this function returns.
  session.ports.publish = [&in](const Json& snapshot, std::string_view status) {
    return publish_cloud_snapshot(in, snapshot, status);
  };
  std::shared_ptr<CloudCompletionCell> cell = in.cell;
  // Arming and reading the deadline go through the same shared cell, so time armed by either
  // holder of the cell is seen by the other.
  session.ports.arm_stop_deadline = [cell, &clock] { release_session_lock(*cell, clock); };
  session.ports.stop_deadline_remaining = [cell, &clock] { return cloud_asr::stop_deadline_remaining(*cell, clock); };
  return cloud_asr::run_live_session(session);
}

}  // namespace recording::transcription

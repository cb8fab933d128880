#pragma once
// The explicit proof that a cloud audio model returns complete word timing with speakers: the
// whole confirmed recording goes, as a verification copy, to the model exactly the way real work
// will later send it (a file upload for the file role, a replayed live stream for the live role),
// and the verdict is stored on the model. The copy ("audio-verify-<uuid>.wav") and its live
// transcript (".json") are removed when the operation ends, whatever its outcome.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "cloud_speech/live_session.h"
#include "core/bounded_queue.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "workspace_database/writer.h"

namespace cloud_asr {

using core::json::Value;

inline constexpr std::string_view kNotEstablished = "Full audio capability was not established";
inline constexpr std::string_view kNoSpeechWords =
    "No speech words were returned, so speaker/timestamp capability remains unverified";
inline constexpr std::string_view kVerificationChanged = "Verification audio changed after confirmation; confirm it again";
inline constexpr size_t kReplayChunkSamples = 4800;

using LiveAudioChannel = core::BoundedQueue<LiveAudioCommand>;

// The replay of a verification copy: its 16-bit samples as float chunks of 4800 (the last one
// shorter), pushed as fast as the channel takes them, then `arm` and the stop command. A copy that
// cannot be read or a closed channel ends it without the stop command. False in that case.
bool stream_wav_chunks(const std::filesystem::path& wav, LiveAudioChannel& channel, const std::function<void()>& arm);

// Writes the whole source audio as mono 16-bit PCM at `sample_rate`; false: no audio stream.
using AudioExtraction = std::function<core::Result<bool>(const std::filesystem::path& source,
                                                         const std::filesystem::path& copy, int32_t sample_rate,
                                                         const std::atomic<int32_t>* cancel)>;

// Publishes one snapshot of a live verification with its status text through the verification's
// own live state, as a recording's live transcript is published: the live transcript file at the
// path, then the front end's "recording-transcript".
using LiveSnapshotPublisher =
    std::function<core::Status(const std::filesystem::path& transcript, const Value& snapshot, std::string_view status)>;
// The publisher of one verification, over a fresh state for the session (the recording's id) and
// the destination's model; set up above this module.
using LivePublisherFactory = std::function<LiveSnapshotPublisher(const std::string& session_id, const std::string& model)>;

struct VerifyInput {
  workspace_database::WorkspaceWriter* writer = nullptr;
  std::filesystem::path workspace_root;  // holds uploads/<memo>
  std::optional<std::string> model_id;
  Value request;
  AudioExtraction extract;  // empty: the media core's extraction
  const core::Clock* clock = &core::real_clock();
  // Empty: open_live_wire (the live role).
  std::function<core::Result<std::unique_ptr<LiveWire>>(const std::string& url, std::string_view key)> open_wire;
  // The live role's publication; empty: the snapshot alone is written to the file.
  LivePublisherFactory live_publisher;
};

// The response (`model`, `complete`, `error`, `scope`, `duration_seconds`) or the refusal.
core::Result<Value> verify_audio_capability(const VerifyInput& in);

// The owner of the verification route: its values (`model_id`, `body`) on an open workspace.
core::Result<Value> verify_model_audio(workspace_database::WorkspaceWriter& writer,
                                       const std::filesystem::path& workspace_root, const Value& values,
                                       const core::Clock& clock, LivePublisherFactory live_publisher = {});

}  // namespace cloud_asr

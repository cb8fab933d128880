#pragma once
// The live cloud session of a running recording: streams its captured audio to the speech service
// over a WebSocket, turns interim and final results into the live transcript the front end sees,
// and at Stop drains the service and proves that exactly the saved audio was streamed and covered
// before it stores a complete result on the run. The recording never depends on it: every
// failure ends the session with one message and the audio keeps being recorded locally.
//
// The session owns nothing of the recording: it reaches the audio channel, the live transcript
// state and the shared Stop deadline through LiveSessionPorts, which the recording fills.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_speech/live_wire.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "workspace_database/writer.h"

namespace cloud_asr {

using core::json::Value;

inline constexpr std::string_view kStopDeadlinePassed =
    "Cloud audio did not finish within the shared Stop deadline; local audio and the partial transcript were retained";
inline constexpr std::string_view kCompletionUnavailable = "Cloud completion state unavailable";
inline constexpr std::string_view kLiveCancelledCharges = "Live cloud transcription cancelled; sent audio may still incur charges";
inline constexpr std::string_view kLiveInputEnded = "Live audio input ended without a complete drain";
inline constexpr std::string_view kLiveUnacknowledged =
    "Live cloud audio ended with unacknowledged or interim content; the transcript remains partial";
inline constexpr std::string_view kLiveAbnormalClose = "The service closed the stream abnormally; transcript remains partial";
inline constexpr std::string_view kLiveNoMetadata =
    "The service omitted terminal audio coverage metadata; the transcript remains partial";
inline constexpr std::string_view kLiveDrainTimeout =
    "The audio service did not finish within the drain window; the saved transcript remains partial";
inline constexpr std::string_view kLiveStreamDiffers =
    "The submitted stream did not cover the exact saved audio; the transcript remains partial";
inline constexpr std::string_view kLiveTwoHours =
    "Cloud live transcription reached its two-hour limit; recording continues locally";
inline constexpr std::string_view kLiveStopped = "Live transcription was stopped; captured audio remains local";
inline constexpr uint32_t kLiveSampleRate = 48'000;

// One message of the audio channel.
struct LiveAudioCommand {
  enum class Kind : uint8_t { Samples, Pause, Resume, Stop };
  Kind kind = Kind::Samples;
  std::vector<float> samples;  // mono, 48 kHz, nominal -1..1
};
enum class LivePoll : uint8_t { Empty, Closed, Command };

// A Stop deadline of its own, for a session that belongs to no recording (the verification).
struct LiveCompletion {
  std::mutex mu;
  std::optional<core::Clock::MonoTime> deadline;  // guarded by mu
};
// Arms the deadline 20 s from now unless it is armed already.
void release_session_lock(LiveCompletion& completion, const core::Clock& clock);
// Nothing when not armed, else the time left; kStopDeadlinePassed once it is reached.
core::Result<std::optional<std::chrono::nanoseconds>> stop_deadline_remaining(LiveCompletion& completion,
                                                                              const core::Clock& clock);

// The socket time-outs for the time left: write min(5 s, left), read min(100 ms, left).
struct StreamTimeouts {
  std::chrono::nanoseconds write;
  std::chrono::nanoseconds read;
};
StreamTimeouts stream_timeouts_for(std::optional<std::chrono::nanoseconds> left);
inline constexpr std::string_view kBoundWritesFailed = "Could not bound cloud audio writes";
inline constexpr std::string_view kBoundReadsFailed = "Could not bound cloud audio reads";

struct LiveSessionPorts {
  // The next command without waiting.
  std::function<LivePoll(LiveAudioCommand& out)> receive;
  // Stores the snapshot (or final result) and the status text in the live transcript state,
  // writes the live transcript file and tells the front end.
  std::function<core::Status(const Value& snapshot, std::string_view status)> publish;
  std::function<void()> arm_stop_deadline;
  std::function<core::Result<std::optional<std::chrono::nanoseconds>>()> stop_deadline_remaining;
};

struct LiveSessionInput {
  workspace_database::WorkspaceWriter* writer = nullptr;
  std::string session_id;
  // The live transcript file; the saved audio is found beside it.
  std::filesystem::path session_path;
  const std::atomic<bool>* cancelled = nullptr;
  Value destination;  // the authorised destination record
  LiveSessionPorts ports;
  const core::Clock* clock = &core::real_clock();
  // Empty: open_live_wire.
  std::function<core::Result<std::unique_ptr<LiveWire>>(const std::string& url, std::string_view key)> open_wire;
};

// Success after the final publication, or the message that ended the session.
core::Status run_live_session(const LiveSessionInput& in);

}  // namespace cloud_asr

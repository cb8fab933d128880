#pragma once
// Bodies of the short-lived threads the recording session starts for one request each, so that
// neither its worker nor the main thread blocks: the playback-output change, the recording menu's
// commands and the device query. (The screenshot thread is in screenshot.h, the capture worker in
// capture/.) Each reports on its reply channel; a closed channel is ignored.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "core/oneshot.h"
#include "recording/device_query.h"

namespace workspace {
class Workspace;
}

namespace recording {

class Recorder;

inline constexpr const char* kIntegrityUnavailable = "recording_integrity_unavailable";
// A playback-output request older than this is refused without touching anything.
inline constexpr std::chrono::seconds kPlaybackOutputWindow{5};

struct PlaybackOutputReply {
  std::string outcome;  // "confirmed", "unchanged", "rejected" or "unconfirmed"
  core::Clock::MonoTime finished;
};

struct PlaybackOutputRequest {
  std::string session_id;
  std::string operation_id;
  std::string output_id;
  core::Clock::MonoTime started;
  std::shared_ptr<std::atomic<bool>> cancel;
  core::OneShotSender<PlaybackOutputReply> reply;
};

// The "vesperlyn-playback-output" thread: records the pending change in the integrity record
// (never waiting for the workspace writer), then switches the output.
void run_playback_output_change(PlaybackOutputRequest request, workspace::Workspace* workspace,
                                const core::Clock& clock = core::real_clock());

// The recording menu's word for an item: "recording-open" -> "show", "recording-stop" -> "stop",
// "recording-pause" -> "resume" while paused, else "pause"; nothing for other items.
std::optional<std::string> menu_command_word(std::string_view item_id, std::string_view phase);
// Sends the word; a failure brings the recording window up with "show".
void run_menu_command(Recorder& recorder, const std::string& word);

struct DeviceQueryReply {
  core::Result<core::json::Value> snapshot;
  core::Clock::MonoTime finished;
};
// The "vesperlyn-device-query" thread.
void run_device_query_thread(std::string operation_id, std::optional<std::string> session_id, bool journal,
                             ChildQueryOptions options, core::OneShotSender<DeviceQueryReply> reply);

}  // namespace recording

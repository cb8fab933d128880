#pragma once
// The body of the thread "vesperlyn-live-asr" and the local live recogniser it runs for a model
// of the Whisper runtime.
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "recording/transcription/live_session.h"

namespace recording::transcription {

inline constexpr std::string_view kLiveCancelled = "Live transcription cancelled";
inline constexpr std::string_view kUnsupportedLiveModel = "Choose a supported live transcription model";
inline constexpr std::string_view kLiveStoppedUnexpectedly =
    "Live transcription stopped unexpectedly. Audio recording continues.";

// Chooses the recogniser, runs it, settles the terminal state, writes the checkpoint of a failed or
// stopped session, signals completion and releases the real-time lease.
void run_live_worker(const std::shared_ptr<LiveShared>& shared);

// The local recogniser: returns when the session finished, or the message that ends it.
core::Status run_local_live_worker(LiveShared& shared);

// "Live transcription cancelled" when the stop flag is set or the runtimes are shutting down.
std::optional<std::string> live_cancel_error(const LiveShared& shared);

}  // namespace recording::transcription

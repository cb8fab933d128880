#pragma once
// The recording's side of a live cloud session: its audio queue, live transcript state and shared
// Stop deadline handed to the cloud session as its ports.
#include <string_view>

#include "cloud_speech/verify.h"
#include "core/error.h"
#include "recording/transcription/live_environment.h"

namespace recording::transcription {

inline constexpr std::string_view kLiveStateUnavailable = "Live audio state unavailable";

// Stores a cloud snapshot (or final result) with its status text in the live transcript state,
// writes the live transcript file beside the recording and emits "recording-transcript". Refused
// once the live transcription stopped with an error.
core::Status publish_cloud_snapshot(const CloudLiveInputs& in, const Json& snapshot, std::string_view status);

// The publishers of explicit live verifications: each a fresh live transcript state of its own
// (the session is the recording's id, the model the destination's), published as a recording's.
cloud_asr::LivePublisherFactory verification_live_publishers(
    std::function<void(const std::string& event, const Json& payload)> emit);

// The cloud live session of the recording, until its clean end or its failure.
core::Status run_cloud_live_session(const CloudLiveInputs& in);

}  // namespace recording::transcription

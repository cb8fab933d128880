#pragma once
// The live-replay evaluation: fixtures replayed through live transcription at real-time pace,
// under one frozen policy. The job checks the policy, the model and the speech runtime, writes its
// readiness record, runs the cases one after another and stops as soon as a live worker did not
// drain, so no later case starts beside it.
#include <filesystem>
#include <functional>
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace evaluation {

inline constexpr const char* kLiveReplayProtocol = "vesperlyn-live-replay-v1";
inline constexpr int kLiveReplaySampleRate = 48000;
inline constexpr int kLiveReplayChunkSamples = 4800;
inline constexpr int kLiveReplayDrainTimeoutSeconds = 120;

struct LiveReplayPort {
  std::function<core::Result<core::json::Value>(const std::string& model)> speech_model_entry;
  std::function<bool(const std::string& model)> is_whisper_model;
  std::function<core::Status(const std::string& model)> verify_speech_model;
  // The installed speech runtime's version; the runtime's own refusal when there is none.
  std::function<core::Result<std::string>()> runtime_version;
  std::function<core::Status(size_t attempt, const core::json::Value& test_case, const core::json::Value& job,
                             const core::json::Value& model_entry, const std::string& runtime_version,
                             core::json::Value& record)>
      run_case;
  std::function<std::string()> now_rfc3339;
};

// The policy object equals the frozen one member for member (integers as integers, switches false).
bool is_frozen_live_replay_policy(const core::json::Value& policy);

core::Status run_live_replay_job(const LiveReplayPort& port, const std::filesystem::path& run_dir,
                                 const core::json::Value& job);

}  // namespace evaluation

#pragma once
// One live-replay case: the fixture normalised to 48 kHz mono PCM16, delivered to a real live
// transcription session in 100 ms chunks paced to real time, drained, and judged: complete only
// when every sample went in and was accepted, the worker finished, its durable sidecar equals its
// final state, every segment is final, and the fixture and its copy are unchanged.
#include <filesystem>
#include <functional>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "recording/transcription/live_environment.h"

namespace evaluation {

inline constexpr double kReplayDurationTolerance = 2.1833333333333333e-05;
inline constexpr std::chrono::milliseconds kReplayDrainPoll{10};
inline constexpr int64_t kReplayDrainLimitSeconds = 119;   // whole seconds past which the wait ends
inline constexpr int64_t kReplaySecondDrainSeconds = 59;

struct LiveReplayCaseServices {
  // The program's live environment; the case puts its own event capture and sidecar writer in it.
  std::function<recording::transcription::LiveEnvironment()> environment;
  std::function<core::Result<bool>(const std::filesystem::path& input, const std::filesystem::path& output,
                                   int32_t sample_rate)>
      extract_audio;
  const core::Clock* clock = &core::real_clock();
};

// "live-NNN-" names and "evaluation-live-NNN".
std::string replay_number(size_t attempt);

core::Status run_live_replay_case(const LiveReplayCaseServices& services, const std::filesystem::path& run_dir,
                                  size_t attempt, const core::json::Value& test_case, const core::json::Value& job,
                                  const core::json::Value& model_entry, const std::string& runtime_version,
                                  core::json::Value& record);

}  // namespace evaluation

#pragma once
// The budgeted plan of one processing job and the percent and time estimates derived from it.
// Every function here is pure: the job keeps the plan and its tracker, and stores the progress.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"

namespace processing_progress {

// The built-in budgets, named for this platform and the build's architecture.
#if defined(__aarch64__)
inline constexpr std::string_view kFixtureProfile = "fixture-linux-arm64-v1";
#elif defined(__x86_64__)
inline constexpr std::string_view kFixtureProfile = "fixture-linux-x86_64-v1";
#else
inline constexpr std::string_view kFixtureProfile = "fixture-linux-unknown-v1";
#endif
inline constexpr std::string_view kLegacyProfile = "legacy-unmeasured";
inline constexpr double kMaxAudioSeconds = 43200.0;

struct ProgressUnit {
  std::string stage;  // "organize" or "summary"
  std::string phase;
  uint64_t budget_ms = 1;
  bool operator==(const ProgressUnit&) const = default;
};

struct ProgressPlan {
  std::optional<double> audio_seconds;  // finite, > 0 and <= 12 hours, else absent
  uint64_t text_chars = 0;
  bool asr_measured = false;
  bool summary_measured = false;
  std::vector<ProgressUnit> units;  // every "organize" unit before every "summary" unit
  std::string route = "whisper";    // "whisper" or "cloud"
  std::string profile = std::string(kFixtureProfile);
  bool calibrated = false;

  bool has_stage(std::string_view stage) const;
  const ProgressUnit* find_unit(std::string_view stage, std::string_view phase) const;
  // (true, position among the stage's units) at the first unit with the phase, else
  // (false, number of units of the stage).
  std::pair<bool, size_t> phase_index(std::string_view stage, std::string_view phase) const;
  nlohmann::json to_json() const;
};

enum class SpeakerMode { Standard = 0, Fast = 1, None = 2 };

struct ProgressRates {
  double prepare_seconds = 0;
  double asr_seconds_per_audio_second = 0;
  SpeakerMode speaker_mode = SpeakerMode::Standard;
  bool speakers_overlap_asr = false;
};

struct PlanFlags {
  bool cloud = false;
  bool organize = false;
  bool summary = false;
  bool transcription = false;
};

struct PlanFacts {
  std::optional<double> audio_seconds;
  uint64_t text_chars = 0;
  bool asr_measured = false;
  bool summary_measured = false;
};

ProgressPlan build_progress_plan(const PlanFlags& flags, const ProgressRates& rates, const PlanFacts& facts);
ProgressPlan recalibrate_for_audio(const ProgressPlan& plan, const ProgressRates& rates, double seconds);
ProgressPlan recalibrate_for_summary(const ProgressPlan& plan, uint64_t text_chars);
std::vector<ProgressUnit> summary_eta_profile(uint64_t text_chars);
bool stage_measured(const ProgressPlan& plan, std::string_view stage);
// None unless the stored form passes every check; nothing is repaired.
std::optional<ProgressPlan> load_eta_calibration(const nlohmann::json& value);

uint8_t stage_percent(const ProgressPlan& plan, std::string_view stage, std::string_view phase,
                      std::optional<double> completed, std::optional<double> total);

// Per-job state of the rate-based estimate; restarts at every phase change.
struct OrganizeRateTracker {
  std::optional<std::string> phase;
  core::Clock::MonoTime since{};
  double completed_at_start = 0;
};

std::optional<double> organize_eta_from_counters(OrganizeRateTracker& tracker, const ProgressPlan& plan,
                                                 std::string_view phase, core::Clock::MonoTime now,
                                                 std::optional<double> completed, std::optional<double> total);

std::string_view action_label(std::string_view stage, std::string_view phase);

struct EstimateInput {
  std::string_view stage;
  std::string_view phase;
  uint8_t percent = 0;
  std::string_view state;
  std::optional<double> completed;
  std::optional<double> total;
  std::string_view attempt;
  std::optional<uint64_t> elapsed_ms;
  std::optional<std::string> unit;
};

nlohmann::json build_progress_estimate(const ProgressPlan& plan, const EstimateInput& in,
                                       const core::Clock& clock = core::real_clock());
// Edits `next` in place so that the remaining time does not jump from the stored estimate.
void smooth_organize_eta(nlohmann::json& next, const nlohmann::json& previous);
nlohmann::json settle_progress(const nlohmann::json& progress, std::string_view state, std::string_view attempt,
                               std::optional<uint64_t> elapsed_ms, const core::Clock& clock = core::real_clock());

}  // namespace processing_progress

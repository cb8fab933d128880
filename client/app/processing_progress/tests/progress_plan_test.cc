/*
 * Pins the numbers and rules of the progress plan with worked values. The tests follow a plan
 * through its life: budgets are built, checked against the measured ranges, stored and loaded
 * again, then turned into percentages, action labels and time estimates, and finally settled.
 * Cases that depend on time use a manual clock or explicit time points, so no test waits or
 * depends on the real time.
 */
#include "processing_progress/progress_plan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>

#include "core/clock.h"
#include "core/paths.h"
#include "core/time.h"

namespace processing_progress {
namespace {

using nlohmann::json;

// Returns 0 for a missing phase, which cannot be confused with the budgets expected here, as these
// are at least 1. The first match wins whatever its stage, so in a plan with both stages "prepare"
// would give the organize budget.
uint64_t budget_of(const std::vector<ProgressUnit>& units, std::string_view phase) {
  for (const auto& u : units)
    if (u.phase == phase) return u.budget_ms;
  return 0;
}

uint64_t sum_of(const std::vector<ProgressUnit>& units) {
  // The type of the start value is the type of the sum; a plain 0 would add up in int.
  return std::accumulate(units.begin(), units.end(), uint64_t{0},
                         [](uint64_t a, const ProgressUnit& u) { return a + u.budget_ms; });
}

TEST(SummaryProfile, WorkedLengths) {
  struct Case {
    uint64_t chars;
    std::vector<std::pair<std::string_view, uint64_t>> expect;
    uint64_t sum;  // 0: not checked
  };
  // Rows may list only some phases; the size check still demands all nine units. Lengths 0 and 1
  // share their budgets, and phases with no work get 1 ms instead of 0. Budgets need not grow with
  // the text: from 195 to 196 characters draft rises from 105243 to 105316 while visuals falls
  // from 34743 to 34742.
  const std::vector<Case> cases = {
      {0, {{"prepare", 13918}, {"scan", 1}, {"draft", 540}, {"merge", 1}, {"review", 1}, {"structure", 1},
           {"overview", 12000}, {"visuals", 178}, {"save", 1}}, 26641},
      {1, {{"prepare", 13918}, {"draft", 540}, {"visuals", 178}}, 26641},
      {195, {{"prepare", 13918}, {"scan", 126}, {"draft", 105243}, {"merge", 1}, {"review", 152},
             {"structure", 81}, {"overview", 12000}, {"visuals", 34743}, {"save", 118}}, 166382},
      {196, {{"scan", 129}, {"draft", 105316}, {"review", 156}, {"visuals", 34742}}, 0},
      {5000, {{"prepare", 13884}}, 0},
      {23159, {{"prepare", 13755}, {"scan", 74075}, {"draft", 1776927}, {"merge", 1013}, {"review", 97266},
               {"structure", 738}, {"overview", 12000}, {"visuals", 2123}, {"save", 1278}}, 0},
      {43200, {{"scan", 138177}, {"prepare", 13755}, {"overview", 12000}}, 0},
  };
  for (const auto& c : cases) {
    auto units = summary_eta_profile(c.chars);
    ASSERT_EQ(units.size(), 9u);
    for (const auto& [phase, ms] : c.expect) {
      EXPECT_EQ(budget_of(units, phase), ms) << c.chars << " " << phase;
    }
    if (c.sum) {
      EXPECT_EQ(sum_of(units), c.sum) << c.chars;
    }
  }
  // Longer texts are budgeted as if they had 43200 characters.
  EXPECT_EQ(summary_eta_profile(43201), summary_eta_profile(43200));
  EXPECT_EQ(summary_eta_profile(1'000'000), summary_eta_profile(43200));
}

// Standard speaker mode without overlap, by the struct's defaults. For the 180 s default duration
// these rates give 4500 ms of prepare and 180 * 0.05 = 9 s of asr.
ProgressRates local_rates() { return {.prepare_seconds = 4.5, .asr_seconds_per_audio_second = 0.05}; }

TEST(BuildPlan, ShapesOfTheRoutes) {
  // Even with no flags set the plan holds one unit, which matters because load_eta_calibration
  // rejects an empty list.
  auto empty = build_progress_plan({}, local_rates(), {});
  ASSERT_EQ(empty.units.size(), 1u);
  EXPECT_EQ(empty.units[0], (ProgressUnit{"organize", "prepare", 1000}));

  // Without a duration the local plan budgets 180 s of audio.
  auto local = build_progress_plan({.organize = true, .transcription = true}, local_rates(), {});
  // The speaker time of 39.8 s is split 20, 70 and 10 percent over speakers, embeddings and
  // speaker_finish: 7960 + 27860 + 3980 = 39800 ms.
  const std::vector<ProgressUnit> expect_local = {
      {"organize", "prepare", 4500}, {"organize", "asr", 9000},
      // s = 180 * 0.21 + 2 = 39.8 s
      {"organize", "speakers", 7960}, {"organize", "embeddings", 27860}, {"organize", "speaker_finish", 3980},
      {"organize", "commit", 1000}};
  EXPECT_EQ(local.units, expect_local);
  EXPECT_EQ(local.route, "whisper");

  auto cloud = build_progress_plan({.cloud = true, .organize = true, .summary = true, .transcription = true},
                                   local_rates(), {.audio_seconds = 60, .text_chars = 195});
  // The cloud route has no speaker units, so organize shrinks to three, and the nine summary units
  // follow them.
  ASSERT_EQ(cloud.units.size(), 3u + 9u);
  EXPECT_EQ(cloud.units[0], (ProgressUnit{"organize", "prepare", 15000}));
  EXPECT_EQ(cloud.units[1], (ProgressUnit{"organize", "asr", 60000}));
  EXPECT_EQ(cloud.units[2], (ProgressUnit{"organize", "commit", 1000}));
  EXPECT_EQ(cloud.units[3].stage, "summary");
  EXPECT_EQ(cloud.route, "cloud");

  // A speakers-only redo: prepare is 10 ms per audio second; overlap counts only with transcription.
  ProgressRates overlap = local_rates();
  overlap.speakers_overlap_asr = true;
  // Fast mode lowers the speaker cost per audio second from the 0.21 used above to 0.06.
  overlap.speaker_mode = SpeakerMode::Fast;
  auto redo = build_progress_plan({.organize = true}, overlap, {.audio_seconds = 100});
  EXPECT_EQ(redo.units[0], (ProgressUnit{"organize", "prepare", 1000}));
  EXPECT_EQ(budget_of(redo.units, "embeddings"), 5600);  // (100 * 0.06 + 2) * 0.7
  auto overlapped = build_progress_plan({.organize = true, .transcription = true}, overlap, {.audio_seconds = 100});
  EXPECT_EQ(budget_of(overlapped.units, "embeddings"), 2100);  // (100 * 0.01 + 2) * 0.7

  // An out-of-range duration is dropped and the default is budgeted.
  auto too_long = build_progress_plan({.organize = true}, local_rates(), {.audio_seconds = 43200.5});
  EXPECT_FALSE(too_long.audio_seconds);
  // 180 s of default audio at 10 ms per second.
  EXPECT_EQ(too_long.units[0].budget_ms, 1800u);
}

TEST(StageMeasured, OrganizeBoundsAndSpeakers) {
  ProgressRates none = local_rates();
  none.speaker_mode = SpeakerMode::None;
  struct Case {
    double seconds;
    bool measured;
  };
  // With no speaker units and asr marked as measured, only the duration decides: 35 and 240.1 are
  // still inside the range, 34.9 and 240.2 are outside.
  for (auto c : {Case{35, true}, Case{240.1, true}, Case{34.9, false}, Case{240.2, false}}) {
    auto plan = build_progress_plan({.organize = true, .transcription = true}, none,
                                    {.audio_seconds = c.seconds, .asr_measured = true});
    EXPECT_EQ(stage_measured(plan, "organize"), c.measured) << c.seconds;
    EXPECT_EQ(plan.calibrated, c.measured) << c.seconds;
  }
  // 100 s is well inside the range, so it is the speaker work that makes this plan unmeasured.
  auto with_speakers = build_progress_plan({.organize = true, .transcription = true}, local_rates(),
                                           {.audio_seconds = 100, .asr_measured = true});
  EXPECT_FALSE(stage_measured(with_speakers, "organize"));
  // A summary-only plan can be calibrated without any asr measurement, since it has no organize
  // stage to satisfy.
  auto summary = build_progress_plan({.summary = true}, none, {.text_chars = 195, .summary_measured = true});
  EXPECT_TRUE(summary.calibrated);
  EXPECT_FALSE(stage_measured(summary, "elsewhere"));
  // The measured flag alone is not enough; a text of 23160 characters takes the plan out of
  // calibration.
  EXPECT_FALSE(recalibrate_for_summary(summary, 23160).calibrated);
}

TEST(StoredPlan, RoundTripsAndRejectsBadForms) {
  ProgressRates none = local_rates();
  none.speaker_mode = SpeakerMode::None;
  // Duration, text length and speaker mode are all chosen to keep both stages measured, so the
  // loaded plan must come back calibrated.
  auto plan = build_progress_plan({.organize = true, .summary = true, .transcription = true}, none,
                                  {.audio_seconds = 60, .text_chars = 300, .asr_measured = true, .summary_measured = true});
  auto back = load_eta_calibration(plan.to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->units, plan.units);
  EXPECT_EQ(back->audio_seconds, plan.audio_seconds);
  EXPECT_EQ(back->text_chars, 300u);
  EXPECT_TRUE(back->calibrated);

  // Each call edits a fresh copy of the stored form, so a rejection comes from that one edit.
  auto edited = [&](auto edit) {
    json j = plan.to_json();
    edit(j);
    return load_eta_calibration(j);
  };
  EXPECT_FALSE(edited([](json& j) { j["version"] = 2; }));
  // The JSON library compares 1.0 and 1 as equal, so this row requires a check of the number's
  // type as well as its value.
  EXPECT_FALSE(edited([](json& j) { j["version"] = 1.0; }));
  EXPECT_FALSE(edited([](json& j) { j["units"] = json::array(); }));
  EXPECT_FALSE(edited([](json& j) { j["units"][1]["budget_ms"] = 0; }));
  EXPECT_FALSE(edited([](json& j) { j["units"][1]["budget_ms"] = -4; }));
  EXPECT_FALSE(edited([](json& j) { j["units"][1]["phase"] = "polish"; }));
  EXPECT_FALSE(edited([](json& j) { j["route"] = "local"; }));
  // An unknown profile does not reject the plan but marks it as legacy. That alone removes the
  // calibration, although the lengths and measured flags are unchanged.
  auto custom = edited([](json& j) { j["profile"] = "custom"; });
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->profile, kLegacyProfile);
  EXPECT_FALSE(custom->calibrated);
  EXPECT_FALSE(stage_measured(*custom, "summary"));
  // Recalibrating a legacy plan brings back the fixture profile.
  EXPECT_EQ(recalibrate_for_audio(*custom, none, 60).profile, kFixtureProfile);
  // The stored profile names this platform and the build's architecture.
  EXPECT_EQ(recalibrate_for_audio(*custom, none, 60).to_json()["profile"],
            std::string("fixture-linux-") + core::paths::kBuildArchitecture + "-v1");
  // Unusable input facts, unlike bad units or routes, fall back to zero characters and no
  // duration.
  auto sloppy = edited([](json& j) {
    j["text_chars"] = -3;
    j["audio_seconds"] = "long";
  });
  ASSERT_TRUE(sloppy);
  EXPECT_EQ(sloppy->text_chars, 0u);
  EXPECT_FALSE(sloppy->audio_seconds);
}

TEST(StagePercent, CountersAndCaps) {
  ProgressPlan plan;
  // The budgets total 5000 ms. Half of asr gives (1000 + 1500) / 5000 = 50 percent; when the
  // counter overshoots, only the finished prepare unit counts, 1000 / 5000 = 20.
  plan.units = {{"organize", "prepare", 1000}, {"organize", "asr", 3000}, {"organize", "commit", 1000}};
  EXPECT_EQ(stage_percent(plan, "organize", "prepare", std::nullopt, std::nullopt), 0);
  EXPECT_EQ(stage_percent(plan, "organize", "asr", 1.5, 3.0), 50);
  EXPECT_EQ(stage_percent(plan, "organize", "asr", 4.0, 3.0), 20);  // overshoot: no fraction
  // All 5000 ms are done, but a stage percent stops at 99; 100 is left to the complete state, as
  // the two estimates below show.
  EXPECT_EQ(stage_percent(plan, "organize", "commit", 1.0, 1.0), 99);
  // An unknown phase, or a stage without units, gives 0.
  EXPECT_EQ(stage_percent(plan, "organize", "polish", 1.0, 1.0), 0);
  EXPECT_EQ(stage_percent(plan, "summary", "draft", 1.0, 1.0), 0);

  core::ManualClock clock;
  auto running = build_progress_estimate(plan, {.stage = "organize", .phase = "commit", .percent = 100,
                                                .state = "running", .attempt = "a1"}, clock);
  EXPECT_EQ(running["percent"], 99);
  EXPECT_EQ(running["action"], "saveTranscript");
  EXPECT_TRUE(running["outcome"].is_null());
  EXPECT_EQ(running["stages"], json::array({"organize"}));
  auto done = build_progress_estimate(plan, {.stage = "organize", .phase = "commit", .percent = 100,
                                             .state = "complete", .attempt = "a1", .elapsed_ms = 42}, clock);
  EXPECT_EQ(done["percent"], 100);
  EXPECT_EQ(done["outcome"], "complete");
  EXPECT_EQ(done["elapsed_ms"], 42);
  // The manual clock has not moved, so both readings give the same text.
  EXPECT_EQ(done["updated_at"], core::now_rfc3339(clock));
}

TEST(ActionLabels, Table) {
  // A phase counts only within its own stage: asr under summary and draft under organize both fall
  // back to "working", and prepare has a different label in each stage.
  const std::vector<std::tuple<std::string_view, std::string_view, std::string_view>> cases = {
      {"organize", "prepare", "prepare"},      {"organize", "asr", "transcribe"},
      {"organize", "embeddings", "speakers"},  {"organize", "commit", "saveTranscript"},
      {"summary", "prepare", "prepareSummary"}, {"summary", "draft", "draft"},
      {"summary", "save", "saveSummary"},      {"summary", "asr", "working"},
      {"organize", "draft", "working"},        {"elsewhere", "prepare", "working"}};
  for (auto [stage, phase, action] : cases) EXPECT_EQ(action_label(stage, phase), action) << stage << "/" << phase;
}

TEST(OrganizeEta, WaitsForEnoughProgressThenEstimates) {
  ProgressPlan plan;
  plan.units = {{"organize", "asr", 3000}, {"organize", "speakers", 4000}, {"organize", "commit", 1000}};
  OrganizeRateTracker tracker;
  core::ManualClock clock;
  auto t0 = clock.mono_now();
  EXPECT_FALSE(organize_eta_from_counters(tracker, plan, "asr", t0, 0.0, 100.0));  // starts the tracker
  // Time and progress must both suffice: here 10 s have passed but only 2 of 100 items are done,
  // and in the next call 10 items are done after just 1 s.
  EXPECT_FALSE(organize_eta_from_counters(tracker, plan, "asr", t0 + std::chrono::seconds(10), 2.0, 100.0));
  EXPECT_FALSE(organize_eta_from_counters(tracker, plan, "asr", t0 + std::chrono::seconds(1), 10.0, 100.0));
  auto eta = organize_eta_from_counters(tracker, plan, "asr", t0 + std::chrono::seconds(10), 10.0, 100.0);
  ASSERT_TRUE(eta);
  // 10 items in 10 s leave 90 s for the other 90 items; speakers and commit add 4000 + 1000 ms.
  EXPECT_DOUBLE_EQ(*eta, 90.0 + 5.0);  // 1 s per item, then the later units' budgets
  EXPECT_FALSE(organize_eta_from_counters(tracker, plan, "asr", t0, 100.0, 100.0));
  // A phase change restarts the tracker.
  EXPECT_FALSE(organize_eta_from_counters(tracker, plan, "speakers", t0 + std::chrono::seconds(20), 0.0, 10.0));
  EXPECT_EQ(tracker.phase, "speakers");
  // Beyond twelve hours there is no estimate.
  OrganizeRateTracker slow;
  EXPECT_FALSE(organize_eta_from_counters(slow, plan, "asr", t0, 0.0, 1e6));
  // 3 items in 100 s would leave about 33 million seconds, far above the limit of 43200.
  EXPECT_FALSE(organize_eta_from_counters(slow, plan, "asr", t0 + std::chrono::seconds(100), 3.0, 1e6));
}

// Builds a running update stamped with the clock's current time. Stage, phase and attempt are
// fixed, so two results look like successive updates of one job. Without an eta the field stays as
// build_progress_estimate set it.
json progress_at(core::ManualClock& clock, std::optional<double> eta) {
  ProgressPlan plan;
  plan.units = {{"organize", "asr", 1000}};
  auto p = build_progress_estimate(plan, {.stage = "organize", .phase = "asr", .state = "running", .attempt = "a1"},
                                   clock);
  if (eta) p["eta_seconds"] = *eta;
  return p;
}

TEST(SmoothOrganizeEta, WorkedExamples) {
  struct Case {
    int gap_s;
    std::optional<double> next_eta;
    double expect;
  };
  // The old estimate of 100 s is first aged by the gap, to 90 after 10 s. The result then moves a
  // quarter of the way to the new value: 90 - 70 / 4 = 72.5 and 90 + 5 / 4 = 91.25. With no new
  // value the aged 90 stands. After only 2 s the aged value is 98 and a quarter step would be
  // 19.5, but the expected move is just 6, to 92.
  for (auto c : {Case{10, 20.0, 72.5}, Case{10, 95.0, 91.25}, Case{10, std::nullopt, 90.0}, Case{2, 20.0, 92.0}}) {
    core::ManualClock clock;
    json prev = progress_at(clock, 100.0);
    prev["eta_samples"] = 4;
    prev["eta_real_samples"] = 3;
    clock.advance(std::chrono::seconds(c.gap_s));
    json next = progress_at(clock, c.next_eta);
    smooth_organize_eta(next, prev);
    EXPECT_DOUBLE_EQ(next["eta_seconds"].get<double>(), c.expect) << c.gap_s;
    // Without a new estimate the sample counts go along with the old one. The last check also
    // passes if the key is absent, because indexing a mutable object inserts null.
    if (!c.next_eta) {
      EXPECT_EQ(next["eta_samples"], 4);
      EXPECT_EQ(next["eta_real_samples"], 3);
      EXPECT_TRUE(next["eta_assumed_samples"].is_null());
    }
  }
}

TEST(SmoothOrganizeEta, LeavesOtherUpdatesAlone) {
  core::ManualClock clock;
  json prev = progress_at(clock, 100.0);
  clock.advance(std::chrono::seconds(10));
  // Passes the edit both the new update and a copy of the previous one, then reports whether
  // smoothing left the new update equal to its state after the edit.
  auto untouched = [&](auto edit) {
    json next = progress_at(clock, 20.0);
    json p = prev;
    edit(next, p);
    json before = next;
    smooth_organize_eta(next, p);
    return next == before;
  };
  // An update that brings its own sample count is left as it is.
  EXPECT_TRUE(untouched([](json& n, json&) { n["eta_samples"] = 2; }));
  EXPECT_TRUE(untouched([](json& n, json&) { n["attempt"] = "a2"; }));
  EXPECT_TRUE(untouched([](json&, json& p) { p["state"] = "complete"; }));
  EXPECT_TRUE(untouched([](json&, json& p) { p["eta_seconds"] = -1; }));
  EXPECT_TRUE(untouched([](json&, json& p) { p["updated_at"] = "yesterday"; }));
  // The control case: without an edit smoothing does change the update, so the cases above are
  // untouched because of their edits.
  EXPECT_FALSE(untouched([](json&, json&) {}));
}

TEST(SettleProgress, OutcomesAndCompletedStages) {
  core::ManualClock clock;
  // Null progress is accepted and settles as the organize stage at 0 percent.
  auto fresh = settle_progress(json(), "waiting", "a1", std::nullopt, clock);
  EXPECT_EQ(fresh["outcome"], "deferred");
  EXPECT_EQ(fresh["stage"], "organize");
  EXPECT_EQ(fresh["percent"], 0);
  EXPECT_TRUE(fresh["elapsed_ms"].is_null());
  for (auto [state, outcome] : {std::pair{"failed", "failed"}, {"stopped", "cancelled"}, {"complete", "complete"}})
    EXPECT_EQ(settle_progress(json::object(), state, "a1", 5, clock)["outcome"], outcome);

  // Starts from a finished summary with a leftover estimate. Settling keeps the listed stage,
  // appends organize after it, clears the remaining time and takes over the new attempt.
  json summary_done = {{"stage", "summary"}, {"state", "complete"}, {"percent", 100},
                       {"eta_seconds", 3}, {"completed_stages", json::array({"summary"})}};
  auto settled = settle_progress(summary_done, "complete", "a2", 10, clock);
  EXPECT_EQ(settled["completed_stages"], json::array({"summary", "organize"}));
  EXPECT_TRUE(settled["eta_seconds"].is_null());
  EXPECT_EQ(settled["percent"], 100);
  EXPECT_EQ(settled["attempt"], "a2");
}

}  // namespace
}  // namespace processing_progress

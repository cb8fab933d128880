/*
 * Models a job as an ordered list of units with millisecond budgets and derives percent and
 * remaining time from it. build_progress_plan makes the list, the recalibrate functions return a
 * new plan once the audio or text length is known, and to_json and load_eta_calibration carry a
 * plan through JSON. build_progress_estimate, smooth_organize_eta and settle_progress shape the
 * progress object shown for a job. Nothing is kept here between calls: plans, trackers and earlier
 * progress objects belong to the caller.
 */
#include "processing_progress/progress_plan.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/json.h"
#include "core/time.h"

namespace processing_progress {
namespace {

using nlohmann::json;

double rnd(double x) { return std::round(x); }  // halves away from zero

// The floor of 1 ms keeps a phase from vanishing: 0.2 ms would round to 0, which
// load_eta_calibration rejects.
uint64_t budget(double ms) { return static_cast<uint64_t>(std::max(rnd(ms), 1.0)); }

// Zero, negative, non-finite and overlong durations all count as unknown; exactly kMaxAudioSeconds
// is still accepted.
std::optional<double> valid_audio(std::optional<double> s) {
  if (s && std::isfinite(*s) && *s > 0 && *s <= kMaxAudioSeconds) return s;
  return std::nullopt;
}

// Used to check loaded plans. An organize phase added to build_progress_plan must be added here
// too, or load_eta_calibration refuses the whole stored plan.
constexpr std::array<std::string_view, 6> kOrganizePhases = {"prepare", "asr", "speakers",
                                                             "embeddings", "speaker_finish", "commit"};

struct SummaryAnchor {
  std::string_view phase;
  double low;
  double high;
};
// Milliseconds per phase at kLowChars and at kHighChars characters, in the order the units are
// emitted. A longer text doesn't cost more in each phase: "visuals" falls from 34743 to 2123, and
// "overview" is flat.
constexpr std::array<SummaryAnchor, 9> kSummaryAnchors = {{{"prepare", 13918, 13755},
                                                           {"scan", 126, 74075},
                                                           {"draft", 105243, 1776927},
                                                           {"merge", 1, 1013},
                                                           {"review", 152, 97266},
                                                           {"structure", 81, 738},
                                                           {"overview", 12000, 12000},
                                                           {"visuals", 34743, 2123},
                                                           {"save", 118, 1278}}};
constexpr double kLowChars = 195;
constexpr double kHighChars = 23159;

bool known_phase(std::string_view p) {
  if (std::find(kOrganizePhases.begin(), kOrganizePhases.end(), p) != kOrganizePhases.end()) return true;
  for (const auto& a : kSummaryAnchors)
    if (a.phase == p) return true;
  return false;
}

// A stage the plan lacks doesn't count against it; each stage it has must be measured.
bool compute_calibrated(const ProgressPlan& p) {
  return (!p.has_stage("organize") || stage_measured(p, "organize")) &&
         (!p.has_stage("summary") || stage_measured(p, "summary"));
}

// JSON has no NaN or infinity, so these become null like an absent value.
json number_or_null(std::optional<double> v) {
  if (v && std::isfinite(*v)) return *v;
  return nullptr;
}

// The caller picks the word for other states: build_progress_estimate passes an empty one and
// writes null, settle_progress passes "deferred".
std::string_view outcome_for(std::string_view state, std::string_view otherwise) {
  if (state == "failed") return "failed";
  if (state == "stopped") return "cancelled";
  if (state == "complete") return "complete";
  return otherwise;
}

}  // namespace

bool ProgressPlan::has_stage(std::string_view stage) const {
  return std::any_of(units.begin(), units.end(), [&](const ProgressUnit& u) { return u.stage == stage; });
}

// The pointer refers into units and is invalid once that vector changes; nullptr means no such
// unit.
const ProgressUnit* ProgressPlan::find_unit(std::string_view stage, std::string_view phase) const {
  for (const auto& u : units)
    if (u.stage == stage && u.phase == phase) return &u;
  return nullptr;
}

// The index counts units of this stage alone, so the first summary phase is 0 even after organize
// units. On a miss, the second value is the number of units in the stage.
std::pair<bool, size_t> ProgressPlan::phase_index(std::string_view stage, std::string_view phase) const {
  size_t i = 0;
  for (const auto& u : units) {
    if (u.stage != stage) continue;
    if (u.phase == phase) return {true, i};
    ++i;
  }
  return {false, i};
}

// load_eta_calibration reads these keys back, so a renamed key or a new version number has to
// change there as well.
json ProgressPlan::to_json() const {
  json out = json::object();
  json list = json::array();
  for (const auto& u : units) list.push_back({{"stage", u.stage}, {"phase", u.phase}, {"budget_ms", u.budget_ms}});
  out["version"] = 1;
  out["route"] = route;
  out["calibrated"] = calibrated;
  out["profile"] = profile;
  out["audio_seconds"] = number_or_null(audio_seconds);
  out["text_chars"] = text_chars;
  out["asr_measured"] = asr_measured;
  out["summary_measured"] = summary_measured;
  out["units"] = std::move(list);
  return out;
}

std::vector<ProgressUnit> summary_eta_profile(uint64_t text_chars) {
  // An empty text counts as one character, and anything beyond 43200 costs the same as 43200.
  const double n = static_cast<double>(std::clamp<uint64_t>(text_chars, 1, 43200));
  std::vector<ProgressUnit> units;
  for (const auto& a : kSummaryAnchors) {
    // Between the anchors the budget is interpolated: 11677 characters lie halfway, so "draft"
    // gets 105243 + 835842 = 941085 ms. Outside them it scales in proportion to the length, as 39
    // characters give "visuals" a fifth of 34743, or 6949 ms. "prepare" keeps its anchor value
    // there instead.
    double ms = 0;
    if (a.phase == "overview") ms = 12000;
    else if (n <= kLowChars) ms = a.phase == "prepare" ? a.low : a.low * n / kLowChars;
    else if (n <= kHighChars) ms = a.low + (a.high - a.low) * ((n - kLowChars) / (kHighChars - kLowChars));
    else ms = a.phase == "prepare" ? a.high : a.high * n / kHighChars;
    units.push_back({"summary", std::string(a.phase), budget(ms)});
  }
  return units;
}

ProgressPlan build_progress_plan(const PlanFlags& flags, const ProgressRates& rates, const PlanFacts& facts) {
  ProgressPlan plan;
  plan.audio_seconds = valid_audio(facts.audio_seconds);
  plan.text_chars = facts.text_chars;
  plan.asr_measured = facts.asr_measured;
  plan.summary_measured = facts.summary_measured;
  plan.route = flags.cloud ? "cloud" : "whisper";
  plan.profile = std::string(kFixtureProfile);
  if (flags.organize) {
    // With no valid length, 180 s stands in for the budgets, while plan.audio_seconds stays empty
    // so that stage_measured still sees it as unknown.
    const double h = plan.audio_seconds.value_or(180.0);
    uint64_t prepare = 0;
    // Without transcription, preparing costs 10 ms per second of audio, so the 180 s default gives
    // 1800 ms.
    if (!flags.transcription) prepare = budget(h * 10);
    else if (flags.cloud) prepare = 15000;
    else prepare = budget(rates.prepare_seconds * 1000);
    plan.units.push_back({"organize", "prepare", prepare});
    if (flags.transcription)
      plan.units.push_back({"organize", "asr", flags.cloud ? 60000 : budget(h * rates.asr_seconds_per_audio_second * 1000)});
    // Cloud plans get no speaker units, whatever the speaker mode says.
    if (!flags.cloud && rates.speaker_mode != SpeakerMode::None) {
      const double c = rates.speaker_mode == SpeakerMode::Fast ? 0.06 : 0.21;
      // When speakers run alongside transcription, the time already budgeted under "asr" is
      // subtracted so it isn't counted twice.
      const double o = flags.transcription && rates.speakers_overlap_asr ? rates.asr_seconds_per_audio_second : 0.0;
      // For 100 s of audio in Fast mode with an overlapping ASR rate of 0.02, this is 100 * (0.06
      // - 0.02) + 2 = 6 s, split into 1200, 4200 and 600 ms. If ASR is slower than the speaker
      // work, the 2 s base remains.
      const double s = h * std::max(c - o, 0.0) + 2.0;
      plan.units.push_back({"organize", "speakers", budget(s * 0.2 * 1000)});
      plan.units.push_back({"organize", "embeddings", budget(s * 0.7 * 1000)});
      plan.units.push_back({"organize", "speaker_finish", budget(s * 0.1 * 1000)});
    }
    plan.units.push_back({"organize", "commit", 1000});
  }
  if (flags.summary)
    for (auto& u : summary_eta_profile(plan.text_chars)) plan.units.push_back(std::move(u));
  // A plan is never left without units, since load_eta_calibration rejects an empty list.
  if (plan.units.empty()) plan.units.push_back({"organize", "prepare", 1000});
  // Must come last: it looks at the finished units as well as the route, profile and facts.
  plan.calibrated = compute_calibrated(plan);
  return plan;
}

// Recovers the flags from the old plan's route and units, then rebuilds all units with the new
// length. An invalid length falls back to the default of build_progress_plan; the summary budgets
// follow from the unchanged text_chars.
ProgressPlan recalibrate_for_audio(const ProgressPlan& plan, const ProgressRates& rates, double seconds) {
  PlanFlags flags{.cloud = plan.route != "whisper",
                  .organize = plan.has_stage("organize"),
                  .summary = plan.has_stage("summary"),
                  .transcription = plan.find_unit("organize", "asr") != nullptr};
  PlanFacts facts{.audio_seconds = valid_audio(seconds),
                  .text_chars = plan.text_chars,
                  .asr_measured = plan.asr_measured,
                  .summary_measured = plan.summary_measured};
  return build_progress_plan(flags, rates, facts);
}

// Replaces the summary units and leaves the organize budgets as they are. A plan without a summary
// stage gains none, though its text_chars is still updated.
ProgressPlan recalibrate_for_summary(const ProgressPlan& plan, uint64_t text_chars) {
  ProgressPlan out = plan;
  const bool had_summary = plan.has_stage("summary");
  std::erase_if(out.units, [](const ProgressUnit& u) { return u.stage == "summary"; });
  if (had_summary)
    for (auto& u : summary_eta_profile(text_chars)) out.units.push_back(std::move(u));
  out.text_chars = text_chars;
  // Needs the new text_chars, because stage_measured checks the length against the measured range.
  out.calibrated = compute_calibrated(out);
  return out;
}

// True when the plan lies within the range its budgets were measured for. For a summary that is
// the span between the two anchors, where budgets are interpolated. For organize it is a local
// transcription without speaker units, on 35 to 240.1 s of audio.
bool stage_measured(const ProgressPlan& plan, std::string_view stage) {
  if (plan.profile != kFixtureProfile) return false;
  if (stage == "summary")
    return plan.summary_measured && plan.text_chars >= 195 && plan.text_chars <= 23159;
  if (stage == "organize")
    return plan.route == "whisper" && plan.asr_measured && !plan.find_unit("organize", "speakers") &&
           plan.find_unit("organize", "asr") && plan.audio_seconds && *plan.audio_seconds >= 35 &&
           *plan.audio_seconds <= 240.1;
  return false;
}

// Strict about what the estimates depend on, lenient about the rest: a bad version, unit or route
// rejects the plan, while a wrongly typed fact just keeps its default.
std::optional<ProgressPlan> load_eta_calibration(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto member = [&](const char* k) -> const json* {
    auto it = value.find(k);
    return it == value.end() ? nullptr : &*it;
  };
  const json* version = member("version");
  if (!version || !version->is_number_integer() || version->get<int64_t>() != 1) return std::nullopt;
  const json* units = member("units");
  if (!units || !units->is_array()) return std::nullopt;
  ProgressPlan plan;
  for (const auto& u : *units) {
    if (!u.is_object()) return std::nullopt;
    auto st = u.find("stage");
    auto ph = u.find("phase");
    auto b = u.find("budget_ms");
    if (st == u.end() || !st->is_string() || ph == u.end() || !ph->is_string() || b == u.end()) return std::nullopt;
    const auto& stage = st->get_ref<const std::string&>();
    const auto& phase = ph->get_ref<const std::string&>();
    if ((stage != "organize" && stage != "summary") || !known_phase(phase)) return std::nullopt;
    uint64_t ms = 0;
    // Parsed positive numbers are stored as unsigned, but a value built in memory from a signed
    // integer isn't, so both forms are read. Zero, negative and fractional budgets leave ms at 0
    // and reject the plan.
    if (b->is_number_unsigned()) ms = b->get<uint64_t>();
    else if (b->is_number_integer() && b->get<int64_t>() > 0) ms = static_cast<uint64_t>(b->get<int64_t>());
    if (ms == 0) return std::nullopt;
    plan.units.push_back({stage, phase, ms});
  }
  if (plan.units.empty()) return std::nullopt;
  const json* route = member("route");
  if (!route || !route->is_string() || (*route != "whisper" && *route != "cloud")) return std::nullopt;
  plan.route = route->get<std::string>();
  const json* profile = member("profile");
  plan.profile = std::string(profile && profile->is_string() && *profile == kFixtureProfile ? kFixtureProfile
                                                                                              : kLegacyProfile);
  const json* cal = member("calibrated");
  // A stored "calibrated" counts just when the profile is kFixtureProfile too.
  plan.calibrated = cal && cal->is_boolean() && cal->get<bool>() && plan.profile == kFixtureProfile;
  if (const json* a = member("audio_seconds"); a && a->is_number()) plan.audio_seconds = valid_audio(a->get<double>());
  if (const json* t = member("text_chars"); t && core::json::is_non_negative_integer(*t))
    plan.text_chars = *core::json::as_unsigned(*t);
  if (const json* m = member("asr_measured"); m && m->is_boolean()) plan.asr_measured = m->get<bool>();
  if (const json* m = member("summary_measured"); m && m->is_boolean()) plan.summary_measured = m->get<bool>();
  return plan;
}

// Weighs phases by budget: with 1000, 8000 and 1000 ms, half of the second phase gives (4000 +
// 1000) / 10000 = 50. An unknown stage or phase gives 0, and the result stops at 99, so reaching
// 100 is left to the caller.
uint8_t stage_percent(const ProgressPlan& plan, std::string_view stage, std::string_view phase,
                      std::optional<double> completed, std::optional<double> total) {
  double sum = 0;
  for (const auto& u : plan.units)
    if (u.stage == stage) sum += static_cast<double>(u.budget_ms);
  if (sum == 0) return 0;
  double before = 0;
  const ProgressUnit* match = nullptr;
  for (const auto& u : plan.units) {
    if (u.stage != stage) continue;
    if (u.phase == phase) {
      match = &u;
      break;
    }
    before += static_cast<double>(u.budget_ms);
  }
  if (!match) return 0;
  // Without usable counters the phase counts as just begun. A completed value slightly above
  // total, up to 100.0001 of 100, is taken as rounding and counts as full; anything larger is
  // ignored.
  double f = 0;
  if (completed && total && std::isfinite(*completed) && *completed >= 0 && std::isfinite(*total) && *total > 0 &&
      *completed <= *total + std::max(*total, 1.0) * 0.000001)
    f = std::clamp(*completed / *total, 0.0, 1.0);
  const double pct = (f * static_cast<double>(match->budget_ms) + before) / sum * 100;
  return static_cast<uint8_t>(rnd(std::clamp(pct, 0.0, 99.0)));
}

// Measures the pace since the current phase began and adds the budgets of the phases after it. The
// caller must pass the same tracker each time, as it holds the starting point.
std::optional<double> organize_eta_from_counters(OrganizeRateTracker& tracker, const ProgressPlan& plan,
                                                 std::string_view phase, core::Clock::MonoTime now,
                                                 std::optional<double> completed, std::optional<double> total) {
  if (!completed || !total || !std::isfinite(*completed) || *completed < 0 || !std::isfinite(*total) ||
      *total <= 0 || *completed >= *total)
    return std::nullopt;
  // A new phase restarts the measurement, since its counter may use other units. Unusable counters
  // have returned above and leave the tracker untouched.
  if (!tracker.phase || *tracker.phase != phase) {
    tracker = {std::string(phase), now, *completed};
    return std::nullopt;
  }
  const double d = *completed - tracker.completed_at_start;
  const double e = std::chrono::duration<double>(now - tracker.since).count();
  // Too few steps or too short a time would give a wild rate. This also keeps d above zero for the
  // division below and catches a counter that went backwards.
  if (d < 3 || e < 2) return std::nullopt;
  bool after = false;
  bool found = false;
  double rest = 0;
  for (const auto& u : plan.units) {
    if (u.stage != "organize") continue;
    if (after) rest += static_cast<double>(u.budget_ms) / 1000.0;
    else if (u.phase == phase) after = found = true;
  }
  if (!found) return std::nullopt;
  // Going from 10 to 20 of 50 in 5 s leaves 30 * 0.5 = 15 s, plus 1 s if a 1000 ms commit follows.
  const double eta = (*total - *completed) * (e / d) + rest;
  if (eta > kMaxAudioSeconds) return std::nullopt;
  return eta;
}

std::string_view action_label(std::string_view stage, std::string_view phase) {
  if (stage == "organize") {
    if (phase == "prepare") return "prepare";
    if (phase == "asr") return "transcribe";
    if (phase == "speakers" || phase == "embeddings" || phase == "speaker_finish") return "speakers";
    if (phase == "commit") return "saveTranscript";
  } else if (stage == "summary") {
    if (phase == "prepare") return "prepareSummary";
    if (phase == "save") return "saveSummary";
    // Returns the table's own view rather than the argument, whose characters may not live as long
    // as the result.
    for (const auto& a : kSummaryAnchors)
      if (a.phase == phase) return a.phase;
  }
  return "working";
}

json build_progress_estimate(const ProgressPlan& plan, const EstimateInput& in, const core::Clock& clock) {
  json stages = json::array();
  for (std::string_view s : {"organize", "summary"})
    if (plan.has_stage(s)) stages.push_back(s);
  const uint8_t cap = in.state == "running" ? 99 : 100;
  const std::string_view outcome = outcome_for(in.state, "");
  json out = json::object();
  out["version"] = 1;
  out["stage"] = in.stage;
  out["stages"] = std::move(stages);
  out["scope"] = "whole-stage";
  out["attempt"] = in.attempt;
  out["state"] = in.state;
  out["estimate"] = true;
  // Describes the current stage alone, unlike plan.calibrated, which covers the whole plan.
  out["calibrated"] = stage_measured(plan, in.stage);
  out["percent"] = std::min(in.percent, cap);
  out["phase"] = in.phase;
  out["action"] = action_label(in.stage, in.phase);
  out["unit"] = in.unit ? json(*in.unit) : json(nullptr);
  out["completed"] = number_or_null(in.completed);
  out["total"] = number_or_null(in.total);
  out["elapsed_ms"] = in.elapsed_ms ? json(*in.elapsed_ms) : json(nullptr);
  // The keys are present from the start with null, which smooth_organize_eta reads as no estimate.
  for (const char* k : {"eta_seconds", "eta_samples", "eta_real_samples", "eta_assumed_samples"}) out[k] = nullptr;
  out["outcome"] = outcome.empty() ? json(nullptr) : json(outcome);
  out["updated_at"] = core::now_rfc3339(clock);
  return out;
}

// Keeps the remaining time from jumping between two updates of the same running organize attempt.
// In any other case next stays as it was.
void smooth_organize_eta(json& next, const json& previous) {
  if (!next.is_object() || !previous.is_object()) return;
  for (const json* o : std::initializer_list<const json*>{&next, &previous})
    if (o->value("stage", json()) != "organize" || o->value("state", json()) != "running") return;
  if (next.value("attempt", json()) != previous.value("attempt", json())) return;
  const json prev_eta = previous.value("eta_seconds", json());
  if (!prev_eta.is_number() || prev_eta.get<double>() < 0) return;
  auto stamp = [](const json& o) -> std::optional<core::SysNanos> {
    auto it = o.find("updated_at");
    if (it == o.end() || !it->is_string()) return std::nullopt;
    auto t = core::parse_rfc3339(it->get<std::string>());
    if (!t) return std::nullopt;
    return *t;
  };
  auto t_next = stamp(next);
  auto t_prev = stamp(previous);
  if (!t_next || !t_prev) return;
  // If the clock was set back, the elapsed time counts as 0 and the old estimate is carried over
  // whole.
  const auto ms = std::max<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(*t_next - *t_prev).count(), 0);
  const double e = static_cast<double>(ms) / 1000.0;
  const double carried = std::max(prev_eta.get<double>() - e, 0.0);
  const json new_eta = next.value("eta_seconds", json());
  if (new_eta.is_number()) {
    // An estimate that comes with sample counts is kept unsmoothed.
    if (!next.value("eta_samples", json()).is_null()) return;
    // Moves a quarter of the way towards the new value, within a limit that grows with elapsed
    // time. From 100 s, 4 s later, carried is 96; a new 200 asks for a step of 26, is held to 12
    // and gives 108.
    const double limit = std::clamp(3 * e, 5.0, 30.0);
    const double step = std::clamp(0.25 * (new_eta.get<double>() - carried), -limit, limit);
    next["eta_seconds"] = std::max(carried + step, 0.0);
    return;
  }
  // With no new estimate, the old one counts down and brings its sample counts along.
  for (const char* k : {"eta_samples", "eta_real_samples", "eta_assumed_samples"}) next[k] = previous.value(k, json());
  next["eta_seconds"] = carried;
}

// Closes a progress object under a new state and attempt. Its percent and phase stay as they were,
// its estimates are cleared, and a value that isn't an object is replaced by a default one.
json settle_progress(const json& progress, std::string_view state, std::string_view attempt,
                     std::optional<uint64_t> elapsed_ms, const core::Clock& clock) {
  json out = progress.is_object() ? progress
                                  : json{{"version", 1}, {"stage", "organize"}, {"scope", "whole-stage"},
                                         {"estimate", true}, {"calibrated", false}, {"percent", 0}};
  // Reads the old state, so it must run before "state" is overwritten below; otherwise the stage
  // just finished would not be recorded.
  if (out.value("state", json()) == "complete") {
    json done = out.value("completed_stages", json());
    if (!done.is_array()) done = json::array();
    auto add = [&](std::string_view s) {
      if (std::find(done.begin(), done.end(), json(s)) == done.end()) done.push_back(s);
    };
    const json stage = out.value("stage", json());
    if (stage == "organize") add("organize");
    else if (stage == "summary") {
      // A finished summary implies that organize is done, so both are added; add skips names
      // already listed.
      add("organize");
      add("summary");
    }
    if (!done.empty()) out["completed_stages"] = std::move(done);
  }
  out["version"] = 1;
  out["attempt"] = attempt;
  out["state"] = state;
  out["estimate"] = true;
  out["elapsed_ms"] = elapsed_ms ? json(*elapsed_ms) : json(nullptr);
  for (const char* k : {"eta_seconds", "eta_samples", "eta_real_samples", "eta_assumed_samples"}) out[k] = nullptr;
  out["outcome"] = outcome_for(state, "deferred");
  out["updated_at"] = core::now_rfc3339(clock);
  return out;
}

}  // namespace processing_progress

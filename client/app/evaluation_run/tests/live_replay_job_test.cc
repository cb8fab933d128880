// The live-replay job refuses anything but its frozen policy and a verified Whisper model, and
// never starts a case beside a live worker that did not drain.
#include "evaluation_run/live_replay_job.h"

#include <gtest/gtest.h>

#include "core/fs.h"
#include "testing/temp_dir.h"

namespace evaluation {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

// The numbers here are integers, and the type counts as much as the value: the tests below see
// 48000.0 refused. At these settings one chunk lasts 4800 / 48000 = 0.1 s.
const Value kPolicy{{"protocol", "vesperlyn-live-replay-v1"}, {"sample_rate", 48000}, {"chunk_samples", 4800},
                    {"drain_timeout_seconds", 120},           {"translation", false}, {"batch_refinement", false}};

// Plays the services that run_live_replay_job reaches through its port. The lambdas capture this
// and read the members when they are called, so a test can still change whisper, verified or
// case_body before the run, and the fixture must outlive each port made from it. Every fixture has
// its own run folder, which matters because a folder that already holds a readiness record is
// refused.
struct ReplayFixture {
  vtest::TempDir run;
  std::vector<size_t> attempts;
  std::function<void(size_t, Value&)> case_body = [](size_t, Value& r) { r["status"] = "completed"; };
  bool whisper = true;
  // Default-constructed, this is a success, so verification passes unless a test assigns a
  // failure.
  core::Status verified;

  LiveReplayPort port() {
    LiveReplayPort p;
    // Only "nope" is unknown. Any other name comes back as the entry's id, so a model such as
    // "base" can be followed into the readiness record.
    p.speech_model_entry = [](const std::string& m) -> core::Result<Value> {
      if (m == "nope") return core::fail("Unknown speech model");
      return Value{{"id", m}, {"runtime", "whisper"}};
    };
    p.is_whisper_model = [this](const std::string&) { return whisper; };
    p.verify_speech_model = [this](const std::string&) { return verified; };
    p.runtime_version = []() -> core::Result<std::string> { return std::string("1.7.5"); };
    p.run_case = [this](size_t n, const Value& c, const Value&, const Value&, const std::string&, Value& r) -> core::Status {
      // Recorded before the input check, so a case that fails there still counts as attempted.
      attempts.push_back(n);
      // Returning here skips case_body and leaves the record untouched, so whatever status the
      // attempt file then shows came from the job.
      if (!c.contains("input_path")) return core::fail("Missing input path");
      case_body(n, r);
      return {};
    };
    p.now_rfc3339 = [] { return std::string("2026-12-27T10:00:00Z"); };
    return p;
  }
  // Null cases leave the member out altogether, which is how the missing-cases refusal is reached.
  // An empty array keeps the member and gives a run without attempts.
  Value job(Value cases, Value policy = kPolicy) {
    Value j{{"model", "base"}, {"live_replay", std::move(policy)}};
    if (!cases.is_null()) j["cases"] = std::move(cases);
    return j;
  }
  Value file(const std::string& name) const { return Value::parse(*core::fs::read_file(run.path() / name)); }
};

TEST(LiveReplayJob, OnlyTheFrozenPolicy) {
  EXPECT_TRUE(is_frozen_live_replay_policy(kPolicy));
  // Members beyond the frozen ones are tolerated, so the check is not a comparison of whole
  // objects.
  Value extra = kPolicy;
  extra["note"] = "kept";
  EXPECT_TRUE(is_frozen_live_replay_policy(extra));
  // Each pair spoils one member of an otherwise valid policy, so the refusal can only come from
  // that member. Null does not pass for false, nor the string "120" for the number.
  const std::pair<const char*, Value> changes[] = {
      {"sample_rate", 48000.0}, {"translation", nullptr}, {"batch_refinement", true},
      {"chunk_samples", 4801},  {"protocol", "v2"},       {"drain_timeout_seconds", "120"},
  };
  for (const auto& [name, value] : changes) {
    Value p = kPolicy;
    p[name] = value;
    EXPECT_FALSE(is_frozen_live_replay_policy(p)) << name;
  }
  // An absent member is refused too, even though false is the value the policy asks for.
  Value missing = kPolicy;
  missing.erase("translation");
  EXPECT_FALSE(is_frozen_live_replay_policy(missing));
}

TEST(LiveReplayJob, RefusalsBeforeAnythingIsWritten) {
  // The change gets both the fixture and the job, because some refusals come from what the job
  // says and others from what the services answer.
  const struct {
    std::function<void(ReplayFixture&, Value&)> change;
    const char* message;
  } cases[] = {
      {[](ReplayFixture&, Value& j) { j["live_replay"]["sample_rate"] = 48000.0; }, "Unsupported frozen live replay policy"},
      {[](ReplayFixture&, Value& j) { j.erase("model"); }, "Missing live model"},
      {[](ReplayFixture&, Value& j) { j["model"] = "nope"; }, "Unknown speech model"},
      {[](ReplayFixture& f, Value&) { f.whisper = false; }, "Replay requires a Whisper transcription model"},
      {[](ReplayFixture& f, Value&) { f.verified = core::fail("Model is not downloaded"); }, "Model is not downloaded"},
  };
  for (const auto& c : cases) {
    ReplayFixture f;
    // With an empty case list a valid job succeeds, so a check that stopped refusing would show up
    // as a successful run.
    Value job = f.job(Value::array());
    c.change(f, job);
    auto r = run_live_replay_job(f.port(), f.run.path(), job);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_FALSE(fs::exists(f.run.path() / "native-readiness.json"));
  }
}

TEST(LiveReplayJob, TheReadinessRecordThenOneAttemptPerCase) {
  ReplayFixture f;
  ASSERT_TRUE(run_live_replay_job(f.port(), f.run.path(), f.job(Value::array())));
  const Value readiness = f.file("native-readiness.json");
  // Compares the whole object, so an added member fails the test as well as a missing one.
  EXPECT_EQ(readiness, (Value{{"asr", true},
                              {"asr_model", "base"},
                              {"execution_mode", "live-replay"},
                              {"runtime", "whisper"},
                              {"runtime_version", "1.7.5"},
                              {"provider", "native-default"},
                              {"live_replay_protocol", "vesperlyn-live-replay-v1"}}));
  // A second run in the same folder stops at that record.
  EXPECT_FALSE(run_live_replay_job(f.port(), f.run.path(), f.job(Value::array())));

  // Missing cases are noticed only after the readiness record is written, unlike the refusals in
  // the test above.
  ReplayFixture g;
  auto missing = run_live_replay_job(g.port(), g.run.path(), g.job(Value()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Missing replay cases");
  EXPECT_TRUE(fs::exists(g.run.path() / "native-readiness.json"));

  // The first case has no input path and fails, yet the run succeeds and goes on to the second: a
  // case's failure stays in its own attempt file.
  ReplayFixture h;
  ASSERT_TRUE(run_live_replay_job(h.port(), h.run.path(),
                                  h.job(Value::array({Value{{"id", "a"}}, Value{{"id", "b"}, {"input_path", "x"}}}))));
  const Value first = h.file("attempt-001.json");
  EXPECT_EQ(first["status"], "failed");
  EXPECT_EQ(first["error"], "Missing input path");
  EXPECT_FALSE(first.contains("live_replay"));
  EXPECT_EQ(first["execution_mode"], "live-replay");
  EXPECT_EQ(h.file("attempt-002.json")["status"], "completed");
}

TEST(LiveReplayJob, AWorkerThatDidNotDrainStopsTheJob) {
  ReplayFixture f;
  // The case itself returns success here, so what stops the job is the record: a worker that
  // started and did not complete.
  f.case_body = [](size_t, Value& r) { r["live_replay"] = Value{{"worker_started", true}, {"worker_complete", false}}; };
  const Value c{{"input_path", "x"}};
  auto r = run_live_replay_job(f.port(), f.run.path(), f.job(Value::array({c, c})));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Replay worker did not drain; no subsequent model/fixture may be admitted");
  EXPECT_TRUE(fs::exists(f.run.path() / "attempt-001.json"));
  EXPECT_FALSE(fs::exists(f.run.path() / "attempt-002.json"));
  // Shows that the second case was never begun, not just that its file is absent.
  EXPECT_EQ(f.attempts, std::vector<size_t>{1});
}

}  // namespace
}  // namespace evaluation

// The batch run waits for the model check, keeps the service's status, and leaves one attempt
// file per case; only a run-wide fault ends it.
#include "evaluation_run/readiness.h"

#include <gtest/gtest.h>

#include "core/fs.h"
#include "testing/temp_dir.h"

namespace evaluation {
namespace {

namespace fs = std::filesystem;
using core::json::Value;
using namespace std::chrono_literals;

// Scripts the service status that the readiness check polls and records the cases it runs. Time is
// a manual clock, so a wait of the full limit costs no real time and can be measured exactly.
// run() builds a new port on each call, but the read count, the clock and the folder belong to the
// fixture and carry over.
struct ReadinessFixture {
  vtest::TempDir dir;
  core::ManualClock clock;
  std::vector<Value> statuses;  // one per read; the last repeats
  size_t reads = 0;
  bool active_job = false;
  std::vector<Value> cases_seen;

  ReadinessPort port() {
    ReadinessPort p;
    // The index stops at the last entry while reads keeps counting: with two statuses, three reads
    // take entries 0, 1 and 1. The list must be filled before a run, since size() - 1 wraps around
    // when it is empty.
    p.status = [this] { return statuses[std::min(reads++, statuses.size() - 1)]; };
    p.has_active_job = [this] { return active_job; };
    p.run_case = [this](const Value& c, const Value&, Value& attempt) -> core::Status {
      cases_seen.push_back(c);
      // Set before the failure below, so a failing case leaves both a completed status and an
      // error in its attempt.
      attempt["status"] = "completed";
      attempt["stages"].push_back("import");
      if (c.value("fail", false)) return core::fail("case broke");
      return {};
    };
    p.now_rfc3339 = [] { return std::string("2026-12-27T10:00:00Z"); };
    p.clock = &clock;
    return p;
  }
  core::Status run(const Value& job) { return run_readiness_check(port(), dir.path(), job); }
  Value file(const std::string& name) const {
    return Value::parse(*core::fs::read_file(dir.path() / name));
  }
};

const Value kReady{{"checking", false}, {"asr", true}, {"asr_model", "base"}};

TEST(Readiness, AFinishedCheckIsReadAtOnceAndEachCaseLeavesItsAttempt) {
  ReadinessFixture f;
  f.statuses = {kReady};
  // A string id, a numeric id on a case that fails, and a case with no id.
  const Value job{{"cases", Value::array({Value{{"id", "a"}}, Value{{"id", 7}, {"fail", true}}, Value::object()})}};
  ASSERT_TRUE(f.run(job));
  EXPECT_EQ(f.reads, 1u);
  // Equal to a fresh manual clock, so the check did not sleep before or after its single read.
  EXPECT_EQ(f.clock.mono_now().time_since_epoch(), core::ManualClock().mono_now().time_since_epoch());
  EXPECT_EQ(f.file("native-readiness.json"), kReady);
  ASSERT_EQ(f.cases_seen.size(), 3u);
  EXPECT_EQ(f.file("attempt-001.json")["fixture_id"], "a");
  EXPECT_FALSE(f.file("attempt-001.json").contains("error"));
  const Value second = f.file("attempt-002.json");
  EXPECT_EQ(second["error"], "case broke");
  // The id keeps its JSON type: the number 7, not the string "7".
  EXPECT_EQ(second["fixture_id"], 7);
  EXPECT_EQ(second["status"], "completed");
  EXPECT_TRUE(f.file("attempt-003.json")["fixture_id"].is_null());
  // Members in byte order, the case runner's among them.
  const std::string text = *core::fs::read_file(f.dir.path() / "attempt-002.json");
  EXPECT_LT(text.find("\"error\""), text.find("\"finished_at\""));
  EXPECT_LT(text.find("\"fixture_id\""), text.find("\"stages\""));
  // These two names first differ at their fourth letter, where r sorts before t.
  EXPECT_LT(text.find("\"started_at\""), text.find("\"status\""));
}

TEST(Readiness, TheWaitEndsAtTheFirstReadThatSaysTheCheckIsDoneOrFailsAfterItsLimit) {
  {
    ReadinessFixture f;
    // Two reads still say checking and the third ends the wait, hence three reads.
    f.statuses = {Value{{"checking", true}}, Value{{"checking", true}}, kReady};
    ASSERT_TRUE(f.run(Value{{"cases", Value::array()}}));
    EXPECT_EQ(f.reads, 3u);
  }
  {
    // "checking" absent counts as still checking.
    ReadinessFixture f;
    // The one status repeats for good, so only the time limit can end this wait.
    f.statuses = {Value{{"asr", true}}};
    const auto start = f.clock.mono_now();
    auto r = f.run(Value{{"cases", Value::array()}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Model verification timed out");
    // The wait fails once the limit is passed, not when it is just reached, and overshoots by one
    // poll at most.
    EXPECT_GT(f.clock.mono_now() - start, kModelCheckLimit);
    EXPECT_LE(f.clock.mono_now() - start, kModelCheckLimit + kModelCheckPoll);
    EXPECT_FALSE(fs::exists(f.dir.path() / "native-readiness.json"));
  }
}

TEST(Readiness, RunWideFailures) {
  // Only a boolean true counts as ready; the string "true" is refused. The service's error is put
  // into the message as JSON, so a string keeps its quotes, an absent error reads null and an
  // object's members come out sorted. Cases given as an object are treated like absent ones.
  const struct {
    Value status;
    Value job;
    const char* message;
    // True in every row: the snapshot is saved before its asr member or the job's cases are
    // judged, so a refused run still shows what the service said.
    bool snapshot_written;
  } cases[] = {
      {Value{{"checking", false}, {"asr", false}, {"asr_error", "Model is not downloaded"}}, Value::object(),
       "ASR prerequisite unavailable: \"Model is not downloaded\"", true},
      {Value{{"checking", false}, {"asr", false}}, Value::object(), "ASR prerequisite unavailable: null", true},
      {Value{{"checking", false}, {"asr", "true"}, {"asr_error", Value{{"b", 1}, {"a", Value::array({1})}}}},
       Value::object(), "ASR prerequisite unavailable: {\"a\":[1],\"b\":1}", true},
      {kReady, Value::object(), "Missing cases", true},
      {kReady, Value{{"cases", Value::object()}}, "Missing cases", true},
  };
  for (const auto& c : cases) {
    ReadinessFixture f;
    f.statuses = {c.status};
    auto r = f.run(c.job);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(fs::exists(f.dir.path() / "native-readiness.json"), c.snapshot_written);
    EXPECT_TRUE(f.cases_seen.empty());
  }
}

TEST(Readiness, AnEarlierSnapshotOrAJobLeftBehindEndsTheRun) {
  {
    ReadinessFixture f;
    f.statuses = {kReady};
    // The run has to create this file itself, so one already there ends it before any case and
    // keeps its content.
    ASSERT_TRUE(core::fs::write_new_file(f.dir.path() / "native-readiness.json", "{}"));
    auto r = f.run(Value{{"cases", Value::array({Value::object()})}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(f.cases_seen.empty());
    EXPECT_EQ(*core::fs::read_file(f.dir.path() / "native-readiness.json"), "{}");
  }
  {
    ReadinessFixture f;
    f.statuses = {kReady};
    // Stays true throughout, yet the first case runs and leaves its attempt file: the abort comes
    // after a case and keeps the second from starting.
    f.active_job = true;
    auto r = f.run(Value{{"cases", Value::array({Value::object(), Value::object()})}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Evaluation aborted: pipeline worker did not drain");
    EXPECT_EQ(f.cases_seen.size(), 1u);
    EXPECT_TRUE(fs::exists(f.dir.path() / "attempt-001.json"));
  }
}

TEST(Readiness, AttemptNames) {
  EXPECT_EQ(attempt_file_name(1), "attempt-001.json");
  EXPECT_EQ(attempt_file_name(999), "attempt-999.json");
  // Three digits are a minimum width, not a limit. Past 999 the names no longer sort in numeric
  // order, as attempt-1000 comes before attempt-999.
  EXPECT_EQ(attempt_file_name(1000), "attempt-1000.json");
}

}  // namespace
}  // namespace evaluation

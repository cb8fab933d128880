/*
 * Checks the journal entries that a stage span writes: a "stage_begin" when it opens and a
 * "stage_end" when it is closed or destroyed, plus the static model call records. The fixture
 * captures entries in a sink and drives elapsed time with a manual clock. Tests open spans, close
 * them through rvalue calls and read the entries back by event name. Where a test runs several
 * spans in turn it clears the sink between them, because only_end() expects a single end entry.
 */
#include "processing_progress/stage_span.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/clock.h"
#include "core/journal.h"
#include "core/uuid.h"

namespace pipeline {
namespace {

using nlohmann::json;

class StageSpanTest : public ::testing::Test {
 protected:
  // The null member and the fixed span_id are there so that begin has something to drop and
  // something to replace.
  json context() const {
    return {{"task_id", "9b3c2f8e-1d4a-4c6b-8e2f-0a1b2c3d4e5f"},
            {"memo_id", "1f2e3d4c-5b6a-4978-8a7b-6c5d4e3f2a1b"},
            {"previous_attempt_id", nullptr},
            {"span_id", "00000000-0000-4000-8000-000000000000"}};
  }
  std::vector<runtime_journal::Entry> ends() const { return capture_.sink().events_named("stage_end"); }
  // EXPECT is used because ASSERT cannot return from a function with a value. Without an entry the
  // result is a null JSON value, so the caller's comparisons fail instead of reading past an empty
  // vector.
  json only_end() const {
    auto e = ends();
    EXPECT_EQ(e.size(), 1u);
    return e.empty() ? json() : e[0].fields;
  }
  StageSpan open() { return StageSpan::begin("normalize", context(), clock_); }

  // Mutable so that the const helpers can reach the sink. Spans local to a test body are destroyed
  // before the fixture, so their end entries still land here.
  mutable runtime_journal::ScopedCapture capture_;
  core::ManualClock clock_;
};

TEST_F(StageSpanTest, BeginDropsNullsAndMakesAFreshSpanId) {
  auto a = open();
  auto b = open();
  auto begins = capture_.sink().events_named("stage_begin");
  ASSERT_EQ(begins.size(), 2u);
  const json& f = begins[0].fields;
  EXPECT_EQ(begins[0].module, "chain");
  EXPECT_FALSE(f.contains("previous_attempt_id"));
  EXPECT_EQ(f["stage"], "normalize");
  EXPECT_EQ(f["span_id"], a.span_id());
  EXPECT_NE(a.span_id(), "00000000-0000-4000-8000-000000000000");
  EXPECT_NE(a.span_id(), b.span_id());
  EXPECT_TRUE(core::canonical_uuid(a.span_id()).has_value());
  std::move(a).skip("test");
  std::move(b).skip("test");
}

TEST_F(StageSpanTest, ClosingOperationsWriteTheirOutcome) {
  struct Case {
    const char* name;
    // Takes an rvalue because closing consumes the span; the lambdas below capture nothing and so
    // convert to this plain pointer.
    void (*close)(StageSpan&&);
    const char* outcome;
    const char* reason;  // nullptr: no reason member
  };
  const Case cases[] = {
      {"success", [](StageSpan&& s) { std::move(s).end_with_result(core::Result<int>(1)); }, "success", nullptr},
      {"classified",
       [](StageSpan&& s) {
         // The error message is turned into a reason code, and that code also makes the outcome
         // "rejected" rather than "failed".
         std::move(s).end_with_result(core::Result<int>(core::fail("This recording is already being processed")));
       },
       "rejected", "already_processing"},
      {"fail replaces reason",
       [](StageSpan&& s) { std::move(s).fail("other", json{{"reason_code", "disk"}, {"memo_id", "mine"}}); }, "failed",
       "other"},
      {"skip", [](StageSpan&& s) { std::move(s).skip("nothing_to_do"); }, "skipped", "nothing_to_do"},
      {"cancelled", [](StageSpan&& s) { std::move(s).end_interrupted(StageInterruption::cancelled()); }, "cancelled",
       "cancelled"},
      {"retry", [](StageSpan&& s) { std::move(s).end_interrupted(StageInterruption::retry_scheduled()); }, "retry",
       "retry_scheduled"},
      {"interrupted skip",
       [](StageSpan&& s) { std::move(s).end_interrupted(StageInterruption::skipped("model_missing")); }, "skipped",
       "model_missing"},
  };
  for (const auto& c : cases) {
    capture_.sink().clear();
    {
      auto span = open();
      // 2,345,999 microseconds are 2345.999 ms; the expected 2345 shows that the value is cut,
      // since rounding would give 2346.
      clock_.advance(std::chrono::microseconds(2'345'999));
      c.close(std::move(span));
    }
    json end = only_end();
    SCOPED_TRACE(c.name);
    EXPECT_EQ(end["outcome"], c.outcome);
    EXPECT_EQ(end["stage"], "normalize");
    EXPECT_EQ(end["elapsed_ms"], 2345);
    // JSON numbers compare equal across signed and unsigned types, so the value check above would
    // not notice a change of type.
    EXPECT_TRUE(end["elapsed_ms"].is_number_unsigned());
    if (c.reason) {
      EXPECT_EQ(end["reason_code"], c.reason);
    } else {
      EXPECT_FALSE(end.contains("reason_code"));
    }
    EXPECT_TRUE(end.contains("span_id"));
    // Only the reason code may reach the journal, not the error's own text.
    EXPECT_EQ(end.dump().find("already being processed"), std::string::npos);
  }
}

TEST_F(StageSpanTest, EndFieldsWinOverContextButNotOverStageOutcomeElapsed) {
  auto span = open();
  // The caller's memo_id replaces the one from the context, but the span's own stage, outcome and
  // elapsed time win. The clock has not moved, so elapsed_ms is 0 and not the 9 passed in.
  std::move(span).fail("other", json{{"memo_id", "mine"}, {"stage", "x"}, {"outcome", "y"}, {"elapsed_ms", 9}});
  json end = only_end();
  EXPECT_EQ(end["memo_id"], "mine");
  EXPECT_EQ(end["task_id"], "9b3c2f8e-1d4a-4c6b-8e2f-0a1b2c3d4e5f");
  EXPECT_EQ(end["stage"], "normalize");
  EXPECT_EQ(end["outcome"], "failed");
  EXPECT_EQ(end["elapsed_ms"], 0);
}

// Owns the span by value, so the early return destroys it unclosed and its end entry is the
// "guard_dropped" one.
core::Result<int> stage_with_early_return(StageSpan span, bool early) {
  if (early) return core::fail("gave up");
  std::move(span).end_with_result(core::Result<int>(3));
  return 3;
}

TEST_F(StageSpanTest, ExactlyOneEndOnEarlyReturnExceptionAndMove) {
  (void)stage_with_early_return(open(), true);
  json dropped = only_end();
  EXPECT_EQ(dropped["outcome"], "unknown");
  EXPECT_EQ(dropped["reason_code"], "guard_dropped");

  capture_.sink().clear();
  (void)stage_with_early_return(open(), false);
  EXPECT_EQ(only_end()["outcome"], "success");

  capture_.sink().clear();
  try {
    // Stack unwinding destroys the span before the handler runs, so its end entry is already there
    // after the catch.
    auto span = open();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(only_end()["reason_code"], "guard_dropped");

  capture_.sink().clear();
  {
    auto span = open();
    // The moved-from span must stay silent when the scope ends; a second entry would fail
    // only_end().
    StageSpan moved(std::move(span));
    std::move(moved).skip("done");
  }
  EXPECT_EQ(only_end()["outcome"], "skipped");
}

TEST_F(StageSpanTest, ModelCallRecords) {
  StageSpan::record_model_request(json{{"span_id", "s"}, {"model_id", nullptr}, {"backend", "cpu"}});
  StageSpan::record_model_call_terminal("response", "success", json{{"model_id", nullptr}});
  auto begin = capture_.sink().events_named("model_call_begin");
  auto terminal = capture_.sink().events_named("model_call_terminal");
  ASSERT_EQ(begin.size(), 1u);
  ASSERT_EQ(terminal.size(), 1u);
  // The request record drops the null model_id and adds its own stage and outcome. The terminal
  // record keeps the null and takes both from its arguments.
  EXPECT_EQ(begin[0].fields, (json{{"span_id", "s"}, {"backend", "cpu"}, {"stage", "request"}, {"outcome", "pending"}}));
  EXPECT_EQ(terminal[0].fields, (json{{"model_id", nullptr}, {"stage", "response"}, {"outcome", "success"}}));
}

}  // namespace
}  // namespace pipeline

/*
 * Checks the outcome and reason pair derived from a failure message, the same pair with which
 * StageSpan::end_with_failure_message closes a span. A change to an expected value here therefore
 * also changes what is passed on for stage_end records.
 */
#include "processing_progress/failure_reason.h"

#include <gtest/gtest.h>

namespace recording {
namespace {

TEST(ClassifyFailureReason, ExactMessagesThenKeywordRules) {
  struct Case {
    const char* message;
    const char* outcome;
    const char* reason;
  };
  // Whole messages come first, then keywords. "Server TIMEOUT" shows that keywords ignore case,
  // while the lowercase copy of the already-processing text misses its exact entry and ends as
  // failed and other, the same fallback as for an empty message.
  const Case cases[] = {
      {"This recording has no transcript yet", "blocked", "source_missing"},
      {"This recording is already being processed", "rejected", "already_processing"},
      {"Automatic speaker identification is no longer pending", "rejected", "stale_result"},
      {"The diarization helper did not start in time. Retry processing.", "timed_out", "speaker_startup_deadline"},
      {"The diarization helper is missing. Reinstall Vesperlyn and retry.", "failed", "diarize_helper_missing"},
      {"Processing cancelled", "cancelled", "cancelled"},
      {"Yielding to a live session", "cancelled", "cancelled"},
      {"Request timed out after cancel", "cancelled", "cancelled"},  // the first rule wins
      {"Server TIMEOUT", "timed_out", "timeout"},
      {"The recording changed", "rejected", "stale_result"},
      {"Speech model not installed", "blocked", "wait_model"},
      {"Stream closed early", "failed", "stream_failed"},
      {"Output limit reached", "failed", "output_budget"},
      {"Invalid JSON in reply", "failed", "parse_failed"},
      {"this recording is already being processed", "failed", "other"},  // exact texts are case-sensitive
      {"", "failed", "other"},
  };
  for (const auto& c : cases) {
    auto [outcome, reason] = classify_failure_reason(c.message);
    EXPECT_EQ(outcome, c.outcome) << c.message;
    EXPECT_EQ(reason, c.reason) << c.message;
  }
}

}  // namespace
}  // namespace recording

/*
 * Runs initial_processing_status over a table of preferences and compares the intents it writes
 * into a memo that already holds others.
 */
#include "processing_status/auto_processing.h"

#include <gtest/gtest.h>

namespace pipeline {
namespace {

using core::json::Value;

TEST(InitialProcessingStatus, OnlyTheBooleansOfThePreferencesCount) {
  struct Case {
    Value preferences;
    const char* transcription;
    const char* summary;
  };
  // In the last row the strings "false" and "true" count as absent, so both defaults apply.
  const std::vector<Case> cases = {
      {Value::object(), "waiting-model", "off"},
      {nullptr, "waiting-model", "off"},
      {{{"auto_transcribe", false}, {"auto_summarize", true}}, "off", "waiting-transcript"},
      {{{"auto_transcribe", true}, {"auto_summarize", false}}, "waiting-model", "off"},
      {{{"auto_transcribe", "false"}, {"auto_summarize", "true"}}, "waiting-model", "off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preferences.dump());
    // The old operation_id would survive a merge and fail the whole-object comparison.
    Value memo = {{"id", "m1"}, {"auto_processing", {{"summary", "failed"}, {"operation_id", "o1"}}}};
    initial_processing_status(memo, c.preferences);
    // The earlier intents are replaced, not merged.
    EXPECT_EQ(memo["auto_processing"], (Value{{"transcription", c.transcription}, {"summary", c.summary}}));
    EXPECT_EQ(memo["id"], "m1");
  }
}

}  // namespace
}  // namespace pipeline

/*
 * Checks, over a table of metadata texts, when a memo still owes automatic processing.
 */
#include <gtest/gtest.h>

#include "workspace_database/auto_processing_state.h"

namespace {

using core::json::Value;

TEST(AutoProcessingState, OwedWhenARecorderStateIsOpenOrAutomaticWorkWaits) {
  // The spelling counts per field: "waiting-model" is owed under auto_processing.transcription but
  // not as recorder_summary_state, where "waiting_for_model" is. Values of the wrong shape, such
  // as an array for a state or a top-level array, must give false.
  struct Case {
    const char* meta;
    bool owed;
  } cases[] = {
      {R"({})", false},
      {R"({"recorder_transcription_state":"pending"})", true},
      {R"({"recorder_transcription_state":"suppressed_by_conversation"})", true},
      {R"({"recorder_summary_state":"held_for_reconstruction"})", true},
      {R"({"recorder_summary_state":"waiting_for_model"})", true},
      {R"({"recorder_summary_state":"complete","recorder_transcription_state":"failed"})", false},
      {R"({"recorder_summary_state":"waiting-model"})", false},
      {R"({"auto_processing":{"transcription":"waiting-model"}})", true},
      {R"({"auto_processing":{"transcription":"waiting-speakers"}})", false},
      {R"({"auto_processing":{"summary":"waiting-cloud-authorization"}})", true},
      {R"({"auto_processing":{"summary":"waiting-transcript"}})", true},
      {R"({"auto_processing":{"summary":"done"}})", false},
      {R"({"auto_processing":"waiting-model"})", false},
      {R"({"recorder_summary_state":["pending"]})", false},
      {R"([1])", false},
  };
  // The metadata text is printed on a mismatch, as all cases share this one expectation.
  for (const Case& c : cases) EXPECT_EQ(workspace::auto_processing_state_text(Value::parse(c.meta)), c.owed) << c.meta;
}

}  // namespace

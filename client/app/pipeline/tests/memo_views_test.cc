#include "pipeline/memo_views.h"

#include <gtest/gtest.h>

#include "testing/json.h"

namespace pipeline {
namespace {

using core::json::Value;

Value J(std::string_view text) { return vtest::json(text); }

TEST(ProcessingReadView, DropsTheRequestOfAReadyMemoThatWaits) {
  struct Case {
    const char* memo;
    bool dropped;
  };
  const Case cases[] = {
      {R"({"status":"ready","auto_processing":{"summary":"waiting-model"},"processing_request":{"mode":"x"}})", true},
      {R"({"status":"ready","speaker_diarization":{"state":"waiting-model"},"processing_request":{"mode":"x"}})", true},
      {R"({"status":"ready","auto_processing":{"summary":"off"},"processing_request":{"mode":"x"}})", false},
      {R"({"status":"summarizing","auto_processing":{"summary":"waiting-model"},"processing_request":{"mode":"x"}})",
       false},
  };
  for (const auto& c : cases) {
    Value view = processing_read_view(J(c.memo));
    EXPECT_EQ(view["processing_request"].is_null(), c.dropped) << c.memo;
  }
}

TEST(RetireStaleSummaryWaits, ProjectionRules) {
  const std::map<std::string, bool> switches = {{"dev-off", false}, {"dev-on", true}};
  struct Case {
    const char* memo;
    bool keep_ordinary;
    const char* summary;          // expected auto_processing.summary
    const char* recorder_state;   // expected recorder_summary_state, or nullptr when absent
  };
  const Case cases[] = {
      {R"({"status":"summarizing","auto_processing":{"summary":"waiting-model"}})", false, "waiting-model", nullptr},
      {R"({"status":"ready","recorder_device_id":"dev-off","auto_processing":{"summary":"waiting-model"}})", false,
       "off", nullptr},
      {R"({"status":"ready","recorder_device_id":"dev-on","auto_processing":{"summary":"waiting-model"}})", false,
       "waiting-model", nullptr},
      {R"({"status":"ready","recorder_source_identity":"x","auto_processing":{"summary":"pending"}})", false,
       "pending", nullptr},
      {R"({"status":"ready","auto_processing":{"local_import":true,"auto_summarize":true,"summary":"pending"}})", false,
       "pending", nullptr},
      {R"({"status":"ready","auto_processing":{"local_import":true,"summary":"pending"}})", true, "off", nullptr},
      {R"({"status":"ready","auto_processing":{"summary":"waiting"}})", true, "waiting", nullptr},
      {R"({"status":"ready","auto_processing":{"summary":"done"},"recorder_summary_state":"held_for_reconstruction"})",
       false, "done", "off"},
      {R"({"status":"ready","auto_processing":{"summary":"waiting","explicit_summary":true}})", false, "waiting",
       nullptr},
  };
  for (const auto& c : cases) {
    Value memo = J(c.memo);
    retire_stale_summary_waits(memo, c.keep_ordinary, switches);
    EXPECT_EQ(memo["auto_processing"]["summary"], c.summary) << c.memo;
    if (c.recorder_state) {
      EXPECT_EQ(memo["recorder_summary_state"], c.recorder_state) << c.memo;
    }
  }
}

}  // namespace
}  // namespace pipeline

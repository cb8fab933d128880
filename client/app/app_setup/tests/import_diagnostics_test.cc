// The imports as the program wires them: a real workspace import reaches the diagnostic bridge's
// import events and the product analytics' import result.
#include <gtest/gtest.h>

#include "analytics/tests/published_analytics.h"
#include "app_setup/import_diagnostics.h"
#include "diagnostic_bridge/tests/bridge_capture.h"
#include "workspace/imports/tests/import_fixture.h"

namespace {

using core::json::Value;

class ImportDiagnostics : public import_test::ImportFixture {
 protected:
  void tweak(workspace::ImportServices& services) override { app_setup::add_import_diagnostics(services); }

  // The import events that reached the bridge. The journal's mirror, once an earlier test of this
  // process started the diagnostic SDK, also brings journal records here: those are not the imports'.
  auto import_events() {
    auto events = bridge_.events();
    std::erase_if(events, [](const auto& e) { return e.input.module == "runtime"; });
    return events;
  }
  // "module/event" of the import events.
  std::vector<std::string> seen() {
    std::vector<std::string> out;
    for (const auto& e : import_events()) out.push_back(e.input.module + "/" + e.input.event);
    return out;
  }

  diagnostic_bridge::testing::BridgeCapture bridge_;
};

TEST_F(ImportDiagnostics, ACommittedImportIsBegunAndCommittedWithItsAnalyticsResult) {
  analytics::testing::PublishedAnalytics analytics;
  const std::string wav = import_test::make_wav(16000);
  auto memo = import_bytes("talk.wav", wav, Value::object());
  ASSERT_TRUE(memo) << memo.error().message;
  const std::string id = core::json::member_text(*memo, "id");

  EXPECT_EQ(seen(), (std::vector<std::string>{"import/begin", "import/committed"}));
  const auto events = import_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].input.correlation.operation_id, id);
  EXPECT_EQ(events[0].input.field_values["bytes"], wav.size());
  EXPECT_EQ(events[1].input.correlation.operation_id, id);
  EXPECT_EQ(events[1].input.correlation.memo_id, id);
  EXPECT_EQ(events[1].input.field_values["bytes"], wav.size());

  const auto finished = analytics.sent("audio_import_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0]["outcome"], "success");
  EXPECT_EQ(finished[0]["transferred_bytes"], wav.size());
  EXPECT_EQ(finished[0]["audio_seconds"], 1.0);
}

TEST_F(ImportDiagnostics, AFailedAndACancelledImportAreRecordedAsSuch) {
  analytics::testing::PublishedAnalytics analytics;
  EXPECT_FALSE(import_bytes("notes.wav", "not audio at all", Value::object()));

  auto id = workspace::upload_begin(ctx(), "later.wav", 100);
  ASSERT_TRUE(id) << id.error().message;
  ASSERT_TRUE(workspace::upload_cancel(ctx(), *id));

  EXPECT_EQ(seen(), (std::vector<std::string>{"import/begin", "import/failed", "import/begin", "import/cancelled"}));
  const auto events = import_events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].input.outcome_word, "failed");
  ASSERT_TRUE(events[1].plan.has_value());
  EXPECT_EQ(events[3].input.correlation.operation_id, *id);

  const auto finished = analytics.sent("audio_import_finished");
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[0]["outcome"], "failed");
  EXPECT_EQ(finished[1]["outcome"], "cancelled");
}

}  // namespace

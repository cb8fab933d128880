// The bridge's recorders behind the names other subsystems call, and the diagnostics commands'
// success and failure events.
#include <gtest/gtest.h>

#include "app_runtime/app.h"
#include "app_runtime/built_services.h"
#include "core/pending.h"
#include "diagnostic_bridge/tests/bridge_capture.h"
#include "shell/headless/headless_shell.h"
#include "testing/temp_dir.h"
#include "version_access/version_access.h"

namespace {

using app::Json;
using diagnostic_bridge::testing::BridgeCapture;
using diagnostic_bridge::testing::kMemo;
using diagnostic_bridge::testing::kTask;

class BridgeServices : public ::testing::Test {
 protected:
  BridgeServices() : app_(shell_, dir_.path()) { app::register_built_services(app_); }
  ~BridgeServices() override { app_.tasks.shutdown(); }

  core::Result<Json> call(const std::string& name, Json values) {
    app::CallArgs a;
    a.values = std::move(values);
    return app_.services.call(name, app_, a);
  }

  vtest::TempDir dir_;
  shell::HeadlessShell shell_;
  app::App app_;
  BridgeCapture seen_;
};

TEST_F(BridgeServices, EveryFormerPlaceholderAnswersWithItsRecorder) {
  auto started = call("diagnostic_bridge::record_export_started", Json{{"kind", "transcript"}, {"format", "srt"}, {"memo_id", kMemo}});
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_TRUE(started->is_string());
  const std::string op = started->get<std::string>();
  auto export_started = seen_.only();
  EXPECT_EQ(export_started.input.module, "export");
  EXPECT_EQ(export_started.input.correlation.operation_id, op);

  const std::vector<std::pair<std::string, Json>> calls = {
      {"diagnostic_bridge::record_export_succeeded", Json{{"kind", "transcript"}, {"format", "srt"}, {"memo_id", kMemo}, {"operation_id", op}}},
      {"diagnostic_bridge::record_export_failed", Json{{"kind", "transcript"}, {"format", "srt"}, {"memo_id", kMemo}, {"operation_id", op}, {"message", "Disk full"}}},
      {"diagnostic_bridge::record_model_selection", Json{{"preferences", Json{{"default_ai_model", "qwen3.5-4b"}}}}},
      {"diagnostic_bridge::record_transcription_requested", Json{{"task_id", kTask}, {"memo_id", kMemo}, {"mode", "manual"}}},
      {"diagnostic_bridge::record_transcription_lineage", Json{{"task_id", kTask}, {"memo", Json{{"id", kMemo}}}}},
      {"diagnostic_bridge::record_model_call_failure", Json{{"task_id", kTask}, {"memo_id", kMemo}, {"mode", "manual"}, {"cancelled", true}}},
  };
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"export", "succeeded"},         {"export", "failed"},           {"model_selection", "selected"},
      {"transcription", "requested"},  {"transcription", "succeeded"}, {"transcription", "cancelled"},
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    seen_.clear();
    auto answer = call(calls[i].first, calls[i].second);
    ASSERT_TRUE(answer) << calls[i].first << ": " << answer.error().message;
    auto e = seen_.only();
    EXPECT_EQ(e.input.module, expected[i].first) << calls[i].first;
    EXPECT_EQ(e.input.event, expected[i].second) << calls[i].first;
  }

  // A job that succeeded makes no terminal event.
  seen_.clear();
  ASSERT_TRUE(call("diagnostic_bridge::record_model_call_failure", Json{{"task_id", kTask}, {"memo_id", kMemo}, {"succeeded", true}}));
  EXPECT_TRUE(seen_.events().empty());
}

TEST_F(BridgeServices, DiagnosticsCommandsRecordThePreviewTheFailureWithItsStageAndTheExport) {
  auto preview = call("task::voice_diagnostics_preview", Json{{"options", Json{{"scope", "7d"}}}});
  ASSERT_TRUE(preview) << preview.error().message;
  auto previews = seen_.events();
  ASSERT_FALSE(previews.empty());
  EXPECT_EQ(previews.back().input.module, "diagnostics");
  EXPECT_EQ(previews.back().input.event, "preview");
  EXPECT_TRUE(previews.back().input.field_values["bytes"].is_number_unsigned());

  seen_.clear();
  auto refused = call("task::voice_diagnostics_preview", Json{{"options", Json{{"scope", "forever"}}}});
  ASSERT_FALSE(refused);
  auto failure = seen_.events();
  ASSERT_EQ(failure.size(), 1u);
  EXPECT_EQ(failure[0].input.event, "failed");
  EXPECT_EQ(failure[0].input.field_values["kind"], "preview");
  EXPECT_EQ(failure[0].input.field_values["stage"], "prepare");

  seen_.clear();
  const std::string token = (*preview)["preview_token"].get<std::string>();
  vtest::TempDir out;
  auto exported = call("task::voice_diagnostics_export",
                       Json{{"options", Json{{"preview_token", token}}}, {"path", (out.path() / "d.zip").string()}});
  ASSERT_TRUE(exported) << exported.error().message;
  auto done = seen_.events();
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(done.back().input.event, "exported");
  EXPECT_EQ(done.back().input.field_values["bytes"], (*exported)["size_bytes"]);

  seen_.clear();
  auto again = call("task::voice_diagnostics_export",
                    Json{{"options", Json{{"preview_token", token}}}, {"path", (out.path() / "e.zip").string()}});
  ASSERT_FALSE(again);
  auto failed = seen_.events();
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back().input.field_values["kind"], "exported");
  EXPECT_FALSE(failed.back().input.field_values["stage"].get<std::string>().empty());
}

// While an update drains the program, the diagnostics commands are refused before any work, and
// the refusal records nothing.
TEST_F(BridgeServices, RefusedVersionAccessRecordsNothing) {
  version_access::set_update_draining(true);
  auto preview = call("task::voice_diagnostics_preview", Json{{"options", Json{{"scope", "7d"}}}});
  vtest::TempDir out;
  auto exported = call("task::voice_diagnostics_export",
                       Json{{"options", Json{{"preview_token", "t"}}}, {"path", (out.path() / "d.zip").string()}});
  version_access::set_update_draining(false);
  EXPECT_FALSE(preview);
  EXPECT_FALSE(exported);
  EXPECT_TRUE(seen_.events().empty());
}

}  // namespace

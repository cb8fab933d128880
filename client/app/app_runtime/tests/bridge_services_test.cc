// The bridge's recorders behind the names other subsystems call, and the diagnostics commands'
// success and failure events.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_runtime/app.h"
#include "app_runtime/bridge_services.h"
#include "app_runtime/built_services.h"
#include "app_runtime/diagnostics_commands.h"
#include "commands/dispatch.h"
#include "commands/handlers.h"
#include "commands/tests/counting_reply.h"
#include "core/json.h"
#include "core/oneshot.h"
#include "diagnostic_bridge/tests/bridge_capture.h"
#include "shell/headless/headless_shell.h"
#include "shell/shell.h"
#include "testing/temp_dir.h"
#include "version_access/version_access.h"
#include "app_setup/router_wiring.h"
#include "workspace/workspace_state.h"
#include "summaries/install.h"
#include "workspace/open_steps.h"
#include "workspace_database/neighbour_hooks.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace {

using app::Json;
using diagnostic_bridge::testing::BridgeCapture;
using diagnostic_bridge::testing::kMemo;
using diagnostic_bridge::testing::kTask;

// An application with the built services over a temporary folder and a headless shell; the tests
// read the bridge's events from seen_.
class BridgeServices : public ::testing::Test {
 protected:
  BridgeServices() : app_(shell_, dir_.path()) { app::register_built_services(app_); }
  // Runs before the members are destroyed, so the tasks are finished while the shell, the folder
  // and the capture still exist.
  ~BridgeServices() override { app_.tasks.shutdown(); }


  // The order of these members matters: app_ is built from shell_ and dir_, so it follows both and
  // is destroyed before them. seen_ comes last but is still constructed before the constructor's
  // body registers the services.
  vtest::TempDir dir_;
  shell::HeadlessShell shell_;
  app::App app_;
  BridgeCapture seen_;
};

TEST_F(BridgeServices, EveryRecorderMakesItsEvent) {
  const std::string op = diagnostic_bridge::record_export_started("transcript", "srt", kMemo);
  ASSERT_FALSE(op.empty());
  auto export_started = seen_.only();
  EXPECT_EQ(export_started.input.module, "export");
  // The returned id is the one the started event carries; the succeeded and failed calls below
  // pass it on, so the events of one export can be tied together.
  EXPECT_EQ(export_started.input.correlation.operation_id, op);

  diagnostic_bridge::JobEnd cancelled;
  cancelled.task_id = kTask;
  cancelled.memo_id = kMemo;
  cancelled.mode = "manual";
  cancelled.cancelled = true;
  // Each row is a label for failure messages and the call to make. Rows pair with `expected` by
  // index: the last one, "job end", is index 5 and must give "transcription" and "cancelled". A
  // new call needs its expected row at the same index, since the loop runs to calls.size() and
  // indexes both.
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"export succeeded", [&] { diagnostic_bridge::record_export_succeeded("transcript", "srt", kMemo, op); }},
      {"export failed",
       [&] { diagnostic_bridge::record_export_failed("transcript", "srt", kMemo, op, "Disk full", "", ""); }},
      {"model selection", [] { app::record_model_selection(Json{{"default_ai_model", "qwen3.5-4b"}}); }},
      {"transcription requested", [] { diagnostic_bridge::record_transcription_requested(kTask, kMemo, "manual"); }},
      {"transcription lineage", [] { diagnostic_bridge::record_transcription_succeeded(Json{{"id", kMemo}}, kTask); }},
      {"job end", [&] { app::record_job_end(app_, cancelled); }},
  };
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"export", "succeeded"},         {"export", "failed"},           {"model_selection", "selected"},
      {"transcription", "requested"},  {"transcription", "succeeded"}, {"transcription", "cancelled"},
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    // Drops the event of the previous row, so that only() sees what this call alone recorded.
    seen_.clear();
    calls[i].second();
    auto e = seen_.only();
    EXPECT_EQ(e.input.module, expected[i].first) << calls[i].first;
    EXPECT_EQ(e.input.event, expected[i].second) << calls[i].first;
  }

  // A job that succeeded makes no terminal event.
  seen_.clear();
  // The success event of a transcription comes from record_transcription_succeeded() in the table
  // above, so one made here as well would report the same success twice.
  diagnostic_bridge::JobEnd succeeded;
  succeeded.task_id = kTask;
  succeeded.memo_id = kMemo;
  succeeded.succeeded = true;
  app::record_job_end(app_, succeeded);
  EXPECT_TRUE(seen_.events().empty());
}

// The snapshot of a job's end is the memo as the workspace reads it, with its summaries beside it.
TEST(BridgeMemoSnapshot, IsTheMemoAsTheWorkspaceReadsItWithItsSummaries) {
  // The summaries' services as the program installs them, put back afterwards for the other tests.
  const workspace_database::NeighbourHooks saved_hooks = *workspace_database::neighbour_hooks();
  const workspace::OpenSteps saved_steps = *workspace::open_steps();
  // Comes before Workspace::open(), so that the summaries' parts are in place when the workspace
  // is opened.
  summaries::install_services();
  vtest::TempDir dir;
  shell::HeadlessShell shell;
  app::App app(shell, dir.path());
  // stored_memo_snapshot() returns a function, and the second pair of parentheses takes the
  // snapshot. The application has no workspace yet, so the result is empty.
  EXPECT_FALSE(app::stored_memo_snapshot(app, kMemo)()) << "no workspace: no snapshot";
  auto ws = workspace::Workspace::open(dir.path() / "ws");
  ASSERT_TRUE(ws) << ws.error().message();
  auto state = workspace::router::manage_workspace(app, std::move(*ws));
  {
    // The inner scope gives the writer back before the snapshot is read.
    auto writer = workspace_database::lock_writer_checked(state->writer());
    ASSERT_TRUE(writer);
    // Only an id and a title are stored, so the "summaries" and "selected_summary_id" members
    // checked below must have been added by the reading side.
    ASSERT_TRUE(workspace_database::save_record(writer->connection(), "memo", Json{{"id", kMemo}, {"title", "Standup"}}));
  }
  const auto snapshot = app::stored_memo_snapshot(app, kMemo)();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["title"], "Standup");
  ASSERT_TRUE(snapshot->contains("summaries")) << snapshot->dump();
  EXPECT_TRUE(snapshot->at("summaries").is_array()) << snapshot->dump();
  EXPECT_TRUE(snapshot->contains("selected_summary_id")) << snapshot->dump();
  EXPECT_FALSE(app::stored_memo_snapshot(app, "2f6c1b1e-7c39-4d4e-9a55-6f0c1e2a3b4c")()) << "a missing memo";
  // The tasks stop before the saved hooks and steps are put back, so none of them runs across the
  // change.
  app.tasks.shutdown();
  workspace_database::set_neighbour_hooks(saved_hooks);
  workspace::set_open_steps(saved_steps);
}

TEST_F(BridgeServices, DiagnosticsCommandsRecordThePreviewTheFailureWithItsStageAndTheExport) {
  auto preview = app::diagnostics_preview(app_, Json{{"scope", "7d"}});
  ASSERT_TRUE(preview) << preview.error().message;
  auto previews = seen_.events();
  // The preview may record several events, so only the last is examined; the refused preview
  // further down must record exactly one.
  ASSERT_FALSE(previews.empty());
  EXPECT_EQ(previews.back().input.module, "diagnostics");
  EXPECT_EQ(previews.back().input.event, "preview");
  EXPECT_TRUE(previews.back().input.field_values["bytes"].is_number_unsigned());

  seen_.clear();
  // An unknown scope fails while the preview is being prepared, hence the stage "prepare" in its
  // event.
  auto refused = app::diagnostics_preview(app_, Json{{"scope", "forever"}});
  ASSERT_FALSE(refused);
  auto failure = seen_.events();
  ASSERT_EQ(failure.size(), 1u);
  EXPECT_EQ(failure[0].input.event, "failed");
  EXPECT_EQ(failure[0].input.field_values["kind"], "preview");
  EXPECT_EQ(failure[0].input.field_values["stage"], "prepare");

  seen_.clear();
  // The token is from the first preview, so this also shows that the refused attempt in between
  // did not invalidate it.
  const std::string token = (*preview)["preview_token"].get<std::string>();
  vtest::TempDir out;
  auto exported = app::diagnostics_export(app_, Json{{"preview_token", token}}, (out.path() / "d.zip").string());
  ASSERT_TRUE(exported) << exported.error().message;
  auto done = seen_.events();
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(done.back().input.event, "exported");
  // The size in the event must be the size the caller was told.
  EXPECT_EQ(done.back().input.field_values["bytes"], (*exported)["size_bytes"]);

  seen_.clear();
  // A token is good for one successful export: the same one is refused here although the target
  // file is a new one.
  auto again = app::diagnostics_export(app_, Json{{"preview_token", token}}, (out.path() / "e.zip").string());
  ASSERT_FALSE(again);
  auto failed = seen_.events();
  ASSERT_FALSE(failed.empty());
  // The kind of a failed export is "exported", the same word as the success event's name. Which
  // stage failed is left open, as long as one is named.
  EXPECT_EQ(failed.back().input.field_values["kind"], "exported");
  EXPECT_FALSE(failed.back().input.field_values["stage"].get<std::string>().empty());
}

// The page's commands of this part are filled before the loop and call their functions directly,
// not the operation of the same name.
TEST_F(BridgeServices, TheCommandsAreDirectHandlers) {
  auto& h = commands::handlers(app_);
  // Checks that each member holds a callable, without running it.
  for (const commands::Handler* member :
       {&h.voice_analytics_status, &h.voice_analytics_ui_event, &h.voice_analytics_set_enabled,
        &h.voice_diagnostics_preview, &h.voice_diagnostics_export, &h.voice_upload_begin, &h.voice_upload_chunk,
        &h.voice_upload_cancel, &h.voice_upload_finish, &h.voice_capture_ui_log, &h.voice_recording,
        &h.get_local_llm_hardware_profile})
    EXPECT_TRUE(*member);
  app::CallArgs a;
  // The command expects the scope inside "options", whereas diagnostics_preview() called directly
  // takes the bare object.
  a.values = Json{{"options", Json{{"scope", "7d"}}}};
  auto [tx, rx] = core::make_oneshot<Json>();
  // The sender is moved into the callback, which is mutable because sending needs a non-const
  // sender.
  h.voice_diagnostics_preview(app_, a, [tx = std::move(tx)](core::Result<Json> r) mutable { tx.send(std::move(r)); });
  // The limit turns a handler that never answers into a failure instead of a hang.
  auto answer = rx.wait(std::chrono::seconds(30));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_TRUE((*answer)["preview_token"].is_string());
}

// The page gets the hardware profile with its members in the order of the record, as the page's
// command answers it.
TEST_F(BridgeServices, TheHardwareProfileIsAnsweredInTheOrderOfItsRecord) {
  // Shared with the request, so the counts and text can still be read after the request has been
  // moved away.
  auto reply = std::make_shared<commands_test::CountingReply>();
  shell::CommandRequest request;
  request.name = "get_local_llm_hardware_profile";
  request.reply = reply;
  ASSERT_TRUE(commands::dispatch_command(app_, std::move(request)));
  // Read straight after the dispatch with no wait, so the command has to answer before
  // dispatch_command() returns, and exactly once.
  ASSERT_EQ(reply->answers.load(), 1);
  ASSERT_TRUE(reply->ok) << reply->text;
  // Parsed with member order kept, since the order is what is under test.
  const auto answered = core::json::parse_ordered(reply->text);
  ASSERT_TRUE(answered) << answered.error().message;
  std::vector<std::string> names;
  // Only the names are compared, because the values depend on the machine. A member added, removed
  // or moved in the record must be changed in the list below too.
  for (const auto& [name, value] : answered->items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "platform", "architecture", "cpuModel", "logicalCpuCount", "totalMemoryBytes",
                       "availableMemoryBytes", "dedicatedGpuMemoryBytes", "sharedGpuMemoryBytes", "gpuBudgetBytes",
                       "gpuUsageBytes", "gpuAdapterName", "gpuMemoryArchitecture", "gpuMemoryKnown",
                       "effectiveGpuMemoryBytes", "belowMinimumGpuMemory", "lowAvailableUnifiedMemory",
                       "insufficientDedicatedGpuMemory", "insufficientUnifiedMemory", "localAiSupported",
                       "capabilityTier", "warning", "contextTokens", "cpuThreads", "gpuLayers", "parallelSlots",
                       "kvCacheType"}));
}

// While an update drains the program, the diagnostics commands are refused before any work, and
// the refusal records nothing.
TEST_F(BridgeServices, RefusedVersionAccessRecordsNothing) {
  version_access::set_update_draining(true);
  auto preview = app::diagnostics_preview(app_, Json{{"scope", "7d"}});
  vtest::TempDir out;
  auto exported = app::diagnostics_export(app_, Json{{"preview_token", "t"}}, (out.path() / "d.zip").string());
  // The flag is not part of app_ and would outlast this test, so it is cleared before the results
  // are looked at.
  version_access::set_update_draining(false);
  EXPECT_FALSE(preview);
  EXPECT_FALSE(exported);
  // The token "t" was never issued, so the export would fail in any case; the empty list is what
  // tells a refusal from an ordinary failure, which records an event.
  EXPECT_TRUE(seen_.events().empty());
}

}  // namespace

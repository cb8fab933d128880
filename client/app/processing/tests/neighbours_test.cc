// What the processing service asks of subsystems built elsewhere: while they have nothing to say,
// the service goes on as without them (the audio and the summary stay local, the recorder has no
// per-device setting); once they have, their answers reach the service. Admission's product analytics go to the analytics members.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "analytics/tests/published_analytics.h"
#include "app_runtime/app.h"
#include "app_setup/processing_install.h"
#include "core/journal.h"
#include "diagnostic_bridge/tests/bridge_capture.h"
#include "external_recorder/batches/management_document.h"
#include "journal_support.h"
#include "pipeline/json_lookup.h"
#include "processing/tests/fake_admission_models.h"
#include "processing/tests/workspace_support.h"
#include "recording/integrity/integrity.h"
#include "recording/memo_save.h"
#include "shell/headless/headless_shell.h"
#include "testing/temp_dir.h"
#include "workspace/imports/import_services.h"
#include "workspace/workspace.h"

namespace {

using core::json::Value;
using pipeline::json_lookup::at;

constexpr const char* kNeighbourMemo = "5d2e3d4c-5b6a-4978-8a7b-6c5d4e3f2a1b";

std::optional<workspace::Workspace> open_workspace(const std::filesystem::path& dir) {
  auto opened = workspace::Workspace::open(dir);
  if (!opened) {
    ADD_FAILURE() << opened.error().message();
    return std::nullopt;
  }
  return std::move(*opened);
}

class NeighboursTest : public ::testing::Test {
 protected:
  NeighboursTest() : app_(shell_, app_dir_.path()) {
    saved_imports_ = workspace::import_services();
    saved_save_ = recording::save_services();
    ws_ = open_workspace(ws_dir_.path());
    if (!ws_) std::abort();
    processing::ServiceParts parts;
    parts.writer = [this] { return &ws_->writer(); };
    parts.data_root = data_.path();
    parts.identify_speakers = false;
    parts.models = std::make_shared<processing_test::FakeModels>();
    service_ = processing::install(app_, std::make_shared<pipeline::AiService>(), std::move(parts));
  }
  ~NeighboursTest() override {
    if (service_) service_->shutdown();
    app_.tasks.shutdown();
    workspace::set_import_services(*saved_imports_);
    recording::set_save_services(*saved_save_);
  }

  size_t skipped() { return journal_.sink().events_named("skipped").size(); }

  runtime_journal::ScopedCapture journal_;
  vtest::TempDir app_dir_, ws_dir_, data_;
  shell::HeadlessShell shell_;
  app::App app_;
  std::optional<workspace::Workspace> ws_;
  std::shared_ptr<processing::ProcessingService> service_;
  std::shared_ptr<const workspace::ImportServices> saved_imports_;
  std::shared_ptr<const recording::SaveServices> saved_save_;
};

TEST_F(NeighboursTest, AbsentNeighboursAnswerAsAbsentAndPresentOnesAreAsked) {
  const processing::ServiceParts& parts = service_->parts();
  // The cloud audio authorisation is the workspace's own: no cloud audio model is selected, so the
  // recording takes the local route.
  auto audio = parts.authorize_cloud_audio(kNeighbourMemo, Value::object());
  ASSERT_TRUE(audio) << audio.error().message;
  EXPECT_TRUE(audio->is_null());
  // The cloud summary's plan is built: without a cloud selection the local model writes it.
  auto summary = parts.cloud_summary_destination(kNeighbourMemo, Value::object(), true);
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_TRUE(summary->is_null());
  // Nothing the service asks of its neighbours is skipped.
  EXPECT_EQ(skipped(), 0u);
  EXPECT_EQ(processing_test::refused_records(journal_.sink()), std::vector<std::string>{});
  parts.unload_translation_model();
  // The analytics are the analytics library's own calls; without analytics they record nothing.
  ASSERT_TRUE(parts.analytics.processing_event && parts.analytics.record_result && parts.analytics.processing_started);
  parts.analytics.processing_started("t1", Value::object(), Value::object(), true, false);
  parts.analytics.processing_event("t1", "transcription", "queued");
  parts.analytics.record_result("transcript", "regenerate");

  // The recorder's per-device setting: none without its document, then what the document stores.
  EXPECT_EQ(parts.device_auto_summarize("rec-1"), std::nullopt);
  auto document = std::make_shared<external_recorder::batches::ManagementDocument>(
      external_recorder::RecorderService::create({}), [this] { return &ws_->writer(); });
  document->load_at_start();
  ASSERT_TRUE(document->update([](Value& d) -> core::Result<Value> {
    d["devices"]["rec-1"]["auto_summarize"] = false;
    return Value();
  }));
  app_.state.manage(document);
  EXPECT_EQ(parts.device_auto_summarize("rec-1"), false);
  EXPECT_EQ(parts.device_auto_summarize("rec-2"), std::nullopt);
  EXPECT_EQ(skipped(), 0u);
}

// A job's end reaches the diagnostics bridge: an unsuccessful one makes its terminal event (an
// empty task id counts as none), a successful one none.
TEST_F(NeighboursTest, AJobsEndGoesToTheDiagnosticsBridge) {
  diagnostic_bridge::testing::BridgeCapture seen;
  const processing::ServiceParts& parts = service_->parts();
  ASSERT_TRUE(parts.job_ended);
  struct Case {
    const char* name;
    processing::JobEndReport end;
    const char* event;  // null: no event
    bool has_task;
  };
  const std::vector<Case> cases = {
      {"cancelled", {.memo_id = diagnostic_bridge::testing::kMemo, .task_id = diagnostic_bridge::testing::kTask,
                     .mode = "manual", .cancelled = true}, "cancelled", true},
      {"no task id", {.memo_id = diagnostic_bridge::testing::kMemo, .mode = "manual", .cancelled = true},
       "cancelled", false},
      {"succeeded", {.memo_id = diagnostic_bridge::testing::kMemo, .task_id = diagnostic_bridge::testing::kTask,
                     .mode = "generate", .succeeded = true}, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    parts.job_ended(c.end);
    if (!c.event) {
      EXPECT_TRUE(seen.events().empty());
      continue;
    }
    const auto e = seen.only();
    EXPECT_EQ(e.input.module, "transcription");
    EXPECT_EQ(e.input.event, c.event);
    EXPECT_EQ(e.input.correlation.task_id.has_value(), c.has_task);
  }
}

// Before the set-up installs the service its operations refuse; the quit then stops the AI service alone, and once installed the service with it.
TEST(ProcessingOwners, BeforeInstallTheyRefuseAndTheQuitStopsTheAiServiceAlone) {
  runtime_journal::ScopedCapture journal;
  vtest::TempDir dir, ws_dir, data;
  shell::HeadlessShell shell;
  app::App app(shell, dir.path());
  const std::string gone(processing::kNotRunning);
  const auto refusal = [](const auto& answer) { return answer ? std::string("answered") : answer.error().message; };
  const std::vector<std::pair<const char*, std::string>> refusals = {
      {"submit", refusal(processing::submit_processing_request(app, kNeighbourMemo, "transcribe", Value::object(), true))},
      {"stop", refusal(processing::recover_interrupted_processing(app, kNeighbourMemo, false))},
      {"batch", refusal(processing::run_batch_action(app, Value::object()))},
      {"model check", refusal(processing::begin_model_check(app))},
      {"asr model", refusal(processing::resolve_asr_install_model(app))},
      {"llm model", refusal(processing::resolve_llm_install_model(app))},
  };
  for (const auto& [name, answer] : refusals) {
    SCOPED_TRACE(name);
    EXPECT_EQ(answer, gone);
  }
  EXPECT_EQ(processing::resume_waiting_work(app), (Value{{"ok", true}}));

  auto ai = std::make_shared<pipeline::AiService>();
  app.state.manage(ai);
  processing::shutdown_ai_service(app);
  EXPECT_TRUE(ai->shutting_down());

  // Installed: the quit stops the service, which refuses what comes later.
  const auto saved_imports = workspace::import_services();
  const auto saved_save = recording::save_services();
  auto ws = open_workspace(ws_dir.path());
  ASSERT_TRUE(ws);
  processing::ServiceParts parts;
  parts.writer = [&] { return &ws->writer(); };
  parts.data_root = data.path();
  parts.identify_speakers = false;
  parts.models = std::make_shared<processing_test::FakeModels>();
  auto service = processing::install(app, std::make_shared<pipeline::AiService>(), std::move(parts));
  EXPECT_EQ(processing::installed_service(app), service);
  processing::shutdown_ai_service(app);
  EXPECT_TRUE(service->ai().shutting_down());
  app.tasks.shutdown();
  workspace::set_import_services(*saved_imports);
  recording::set_save_services(*saved_save);
}

// Admission reports the user's regeneration and the start of each attempt.
TEST(AdmissionAnalytics, RegenerationAndStartAreRecorded) {
  vtest::TempDir ws_dir, data;
  auto ws = open_workspace(ws_dir.path());
  ASSERT_TRUE(ws);
  processing_test::create_summary_tables(ws->writer());
  std::mutex mu;
  std::vector<std::pair<std::string, Value>> records;
  processing::ServiceParts parts;
  parts.writer = [&] { return &ws->writer(); };
  parts.data_root = data.path();
  parts.models = std::make_shared<processing_test::FakeModels>();
  // Which analytics recorder was called, as a label of this test.
  constexpr std::string_view kResult = "record_result", kStarted = "processing_started", kEvent = "processing_event";
  const auto note = [&](std::string_view operation, Value fields) {
    std::lock_guard lock(mu);
    records.emplace_back(std::string(operation), std::move(fields));
  };
  parts.analytics.record_result = [&](std::string_view feature, std::string_view action) {
    note(kResult, Value{{"feature", feature}, {"action", action}});
  };
  parts.analytics.processing_started = [&](std::string_view task_id, const Value& memo, const Value& snapshot,
                                           bool transcribes, bool summary_stage) {
    note(kStarted, Value{{"task_id", task_id},
                         {"memo", memo},
                         {"snapshot", snapshot},
                         {"transcribes", transcribes},
                         {"summary_stage", summary_stage}});
  };
  parts.analytics.processing_event = [&](std::string_view task_id, std::string_view stage, std::string_view phase) {
    note(kEvent, Value{{"task_id", task_id}, {"stage", stage}, {"phase", phase}});
  };
  processing::ProcessingService service(std::make_shared<pipeline::AiService>(), std::move(parts));
  struct Case {
    const char* name;
    Value extra;
    bool interactive;
    Value result;  // the record_result fields, null: none
  };
  const Value spoken = Value::array({{{"id", 0}, {"start", 0}, {"end", 1}, {"text", "old words"}}});
  const std::vector<Case> cases = {
      {"a transcript made again", {{"segments", spoken}}, true, {{"feature", "transcript"}, {"action", "regenerate"}}},
      {"a first transcript", {{"segments", Value::array()}}, true, nullptr},
      {"automatic", {{"segments", spoken}}, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value memo{{"id", kNeighbourMemo}, {"title", "Standup"}, {"status", "recorded"}, {"revision", 2}};
    memo.update(c.extra, true);
    processing_test::save_memo(ws->writer(), memo);
    {
      std::lock_guard lock(mu);
      records.clear();
    }
    Value request{{"model", "base"}};
    if (!c.interactive) request["automatic"] = true;
    auto admitted = service.submit(kNeighbourMemo, "transcribe", request, c.interactive);
    ASSERT_TRUE(admitted) << admitted.error().message;
    ASSERT_TRUE(service.wait_idle(std::chrono::seconds(60)));
    std::lock_guard lock(mu);
    std::vector<Value> results, started;
    for (const auto& [operation, fields] : records) {
      if (operation == kResult) results.push_back(fields);
      if (operation == kStarted) started.push_back(fields);
    }
    if (c.result.is_null()) EXPECT_TRUE(results.empty());
    else EXPECT_EQ(results, std::vector<Value>{c.result});
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(at(started[0], "/task_id"), at(*admitted, "/generation/id"));
    EXPECT_EQ(at(started[0], "/transcribes"), true);
    EXPECT_EQ(at(started[0], "/memo/id"), kNeighbourMemo);
    EXPECT_EQ(at(started[0], "/snapshot/task_id"), at(*admitted, "/generation/id"));
  }
  service.shutdown();
}

// The installed service's analytics are the analytics library's: the user's regeneration, the
// start of the attempt and its stages reach the published analytics.
TEST_F(NeighboursTest, TheDefaultAnalyticsReachTheAnalyticsLibrary) {
  analytics::testing::PublishedAnalytics analytics;
  const processing::ProcessingAnalytics& parts = service_->parts().analytics;
  parts.record_result("transcript", "regenerate");
  parts.record_result("mindmap", "regenerate");  // not a result the analytics track
  parts.processing_started("t1", Value{{"id", kNeighbourMemo}}, Value::object(), true, false);
  parts.processing_event("t1", "transcription", "infer");
  const auto results = analytics.sent("result_action");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(at(results[0], "/result_type"), "transcript");
  EXPECT_EQ(at(results[0], "/action"), "regenerate");
  EXPECT_EQ(at(results[0], "/outcome"), "success");
  EXPECT_EQ(analytics.sent("processing_started").size(), 1u);
  EXPECT_FALSE(analytics.sent("processing_stage").empty());
}

// Task updates of a recording without a capture-integrity record may take the light write.
TEST_F(NeighboursTest, TheIntegrityRecordDecidesTheWriteForm) {
  const auto& has_record = service_->parts().has_integrity_record;
  ASSERT_TRUE(has_record);
  auto g = workspace_database::lock_writer_checked(ws_->writer());
  ASSERT_TRUE(g);
  auto none = has_record(g->connection(), kNeighbourMemo);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);
  recording::integrity::WriteRequest request;
  request.reason = "device_route_changed";
  auto written = recording::integrity::write_integrity(g->connection(), kNeighbourMemo, request);
  ASSERT_TRUE(written) << written.error().message;
  auto some = has_record(g->connection(), kNeighbourMemo);
  ASSERT_TRUE(some) << some.error().message;
  EXPECT_TRUE(*some);
}

}  // namespace

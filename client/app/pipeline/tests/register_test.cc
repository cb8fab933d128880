/*
 * Checks the processing service's operations before and after install_processing_service()
 * registers it with the app. The main test then follows one job through the service: it is queued,
 * made active and asked to pause, and its state is read back through the status, the pause route
 * and the workspace's decoration hooks.
 */
#include "app_setup/pipeline_register.h"

#include <gtest/gtest.h>

#include "shell/headless/headless_shell.h"
#include "testing/temp_dir.h"
#include "workspace/memo_decorations.h"

namespace pipeline {
namespace {

using core::json::Value;

class RegisterTest : public ::testing::Test {
 protected:
  // Installing the service replaces the process-wide decorations, so the earlier ones are kept
  // here and put back by the destructor.
  RegisterTest() : app_(shell_, dir_.path()), saved_(workspace::memo_decorations()) {}
  ~RegisterTest() override { workspace::set_memo_decorations(*saved_); }

  // Order matters: app_ is built from shell_ and dir_, so they are declared first and destroyed
  // after it.
  vtest::TempDir dir_;
  shell::HeadlessShell shell_;
  app::App app_;
  std::shared_ptr<const workspace::MemoDecorations> saved_;
};

// Before the set-up registers the service, its operations refuse.
TEST_F(RegisterTest, WithoutTheServiceTheOperationsAnswerThatItIsNotRunning) {
  for (const auto& answer : {ai_status(app_), pause_or_resume_transcription(app_, "m1", std::nullopt, true)}) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "The processing service is not running");
  }
}

TEST_F(RegisterTest, RoutesAndDecorationsReachTheRegisteredService) {
  auto service = install_processing_service(app_);
  EXPECT_EQ(app_.state.get<AiService>(), service);
  // The service stops and reports the program's own speech server.
  ASSERT_NE(service->speech(), nullptr);
  EXPECT_TRUE(ai_status(app_).value()["ports"]["asr"].is_null());

  auto job = std::make_shared<ProcessingJob>();
  job->memo_id = "m1";
  job->pause = asr_pause::AsrPauseControl::create({{"task_id", "t1"}});
  job->pause->begin_running();
  service->enqueue(job);
  // The active entry shares the job's cancel flag and pause control, so a pause request through
  // the app reaches this job.
  service->set_active(ActiveJob{"m1", job->cancel, job->pause});

  auto status = ai_status(app_);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["active_job"], "m1");

  // A task id that differs from the running one is refused; the call below gives none and applies
  // to whatever job is active.
  auto stale = pause_or_resume_transcription(app_, "m1", "t-stale", true);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, "Transcription is no longer running");
  ASSERT_TRUE(pause_or_resume_transcription(app_, "m1", std::nullopt, true));
  EXPECT_EQ(ai_status(app_).value()["active_job"], "m1");

  auto hooks = workspace::memo_decorations();
  EXPECT_EQ(hooks->queued_jobs().value(), std::vector<std::string>{"m1"});
  Value memo{{"id", "m1"}, {"status", "transcribing"}, {"generation", {{"id", "t1"}}}};
  ASSERT_TRUE(hooks->forward_transcription_pause(memo));
  // The pause was requested above, but nothing has confirmed it, so the memo says "pausing".
  EXPECT_EQ(memo["asr_pause"], "pausing");
  EXPECT_TRUE(hooks->pause_may_change(core::json::write_compact(memo)));
  // The word in the title must not count; the status decides.
  EXPECT_FALSE(hooks->pause_may_change(R"({"id":"m1","status":"ready","title":"transcribing notes"})"));
  Value idle{{"status", "ready"}, {"recorder_device_id", "d1"}, {"auto_processing", {{"summary", "pending"}}}};
  ASSERT_TRUE(hooks->processing_status_label(idle, true, Value{{"d1", {{"auto_summarize", false}}}}));
  // The recording device's own setting is off, which turns the pending summary into "off".
  EXPECT_EQ(idle["auto_processing"]["summary"], "off");

  int runs = 0;
  processing_worker_entry(app_, [&](app::App&, AiService& s) {
    EXPECT_EQ(&s, service.get());
    ++runs;
  });
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace pipeline

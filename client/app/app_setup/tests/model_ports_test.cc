// The model commands' and installers' ports over an application whose recorder and processing
// service are not set up yet: each answers what that service answers before it is there.
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "app_runtime/app.h"
#include "app_setup/model_ports.h"
#include "app_setup/pipeline_register.h"
#include "app_setup/processing_install.h"
#include "app_setup/recorder_service.h"
#include "recording/recorder_front.h"
#include "shell/headless/headless_shell.h"
#include "testing/temp_dir.h"

namespace {

using app::Json;

class ModelPortsBeforeTheServices : public ::testing::Test {
 protected:
  ModelPortsBeforeTheServices() : app_(shell_, dir_.path()) {}
  ~ModelPortsBeforeTheServices() override { app_.tasks.shutdown(); }

  vtest::TempDir dir_;
  shell::HeadlessShell shell_;
  app::App app_;
};

TEST_F(ModelPortsBeforeTheServices, TheRecorderIsUnavailableAndHoldsNoLiveModel) {
  const app::ModelCommandPorts commands = app_setup::make_model_command_ports(app_);
  const model_catalog::InstallPorts installs = app_setup::make_model_install_ports(app_);
  for (const auto* port : {&commands.recorder_command, &installs.recorder_command}) {
    auto answer = (*port)("status", nullptr);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, recording::kRecorderUnavailable);
  }
  auto live = commands.active_live_model();
  ASSERT_TRUE(live) << live.error().message;
  EXPECT_EQ(*live, Json(""));
}

TEST_F(ModelPortsBeforeTheServices, TheInstallModelsWaitForTheProcessingService) {
  const app::ModelCommandPorts commands = app_setup::make_model_command_ports(app_);
  for (const auto* resolve : {&commands.resolve_asr_install_model, &commands.resolve_llm_install_model}) {
    auto answer = (*resolve)();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, processing::kNotRunning);
  }
  // The check has nothing to start yet, and says nothing of it.
  commands.begin_model_check();
  app_setup::make_model_install_ports(app_).begin_model_check();
}

// A live session that needs the local models interrupts the processing job that is running.
TEST_F(ModelPortsBeforeTheServices, ALiveSessionInterruptsTheRunningProcessingJob) {
  auto ai = pipeline::install_processing_service(app_);
  auto job = std::make_shared<pipeline::ProcessingJob>();
  job->memo_id = "m1";
  ai->register_job(job);
  ai->set_active(pipeline::ActiveJob{"m1", job->cancel, nullptr});
  const auto env = recording::program_live_environment(app_);
  ASSERT_TRUE(env.pause_active_job);
  env.pause_active_job();
  EXPECT_EQ(job->cancel->load(), pipeline::kJobInterrupted);
  ai->set_active(std::nullopt);
}

// Live work and background work share the processing service's inference queue: the live
// recogniser cannot claim the models a job holds, and the end of a live session wakes a job that
// was held back behind it.
TEST_F(ModelPortsBeforeTheServices, ALiveSessionTakesItsTurnsOnTheProcessingQueue) {
  auto ai = pipeline::install_processing_service(app_);
  const auto env = recording::program_live_environment(app_);
  {
    auto job_turn = inference_queue::acquire(ai->inference());
    EXPECT_FALSE(inference_queue::try_claim(env.queue, inference_queue::LiveRecording{}, true));
  }

  inference_queue::begin_live_session(env.queue, false);
  std::promise<std::string> held_back;
  std::optional<inference_queue::Turn> turn;
  std::thread job([&] {
    auto ticket = inference_queue::enqueue(ai->inference(), inference_queue::MemoJob{"m1", "t1"});
    turn = ticket.wait_turn([] { return false; }, true, [&](const inference_queue::WaitStatus& status) {
      held_back.set_value(std::string(inference_queue::phase_label(status)));
    });
  });
  EXPECT_EQ(held_back.get_future().get(), "waiting-realtime");
  inference_queue::end_live_session(env.queue, false);
  job.join();
  EXPECT_TRUE(turn);
}

}  // namespace

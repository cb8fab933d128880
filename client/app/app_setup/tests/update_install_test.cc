#include "app_setup/update_install.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <utility>

#include "app_runtime/built_services.h"
#include "app_runtime/service_state.h"
#include "commands/handlers.h"
#include "commands/tests/run_handler.h"
#include "core/journal.h"
#include "runtime_config.h"
#include "shell/headless/headless_shell.h"
#include "testing/temp_dir.h"
#include "updates/updates.h"

namespace app_setup {
namespace {

using core::json::Value;

// The update operations as the application installs them, before the service is set up (the
// process-wide service, once set up, stays for the life of the process).
class UpdateInstall : public ::testing::Test {
 protected:
  shell::HeadlessShell shell;
  vtest::TempDir data;
  app::App app{shell, data.path()};
  UpdateInstall() { app::register_built_services(app); }
  // The page's command through its handler, as the dispatcher runs it.
  core::Result<Value> command(commands::Handler commands::CommandHandlers::*member, Value values = Value::object(),
                              std::string window = "main") {
    return commands_test::run_handler(app, member, std::move(values), std::move(window));
  }
};

TEST_F(UpdateInstall, BeforeSetUpTheStatusIsIdleAndActionsAreUnavailable) {
  // Another test of this process ran the whole set-up: the service it set up stays, bound to that
  // test's application, and "before set-up" can no longer be observed here.
  if (updates::update_service()) GTEST_SKIP() << "the update service was set up earlier in this process";
  EXPECT_EQ(updates::current_update_status()["state"], "idle");
  const std::pair<const char*, std::function<core::Result<Value>()>> actions[] = {
      {"check", [] { return updates::start_update_check(); }},
      {"prepare", [] { return updates::prepare_update(); }},
      {"cancel", [] { return updates::cancel_update_download(); }},
      {"notice", [] { return updates::claim_update_notice("0.3.0"); }},
      {"prompt", [] { return updates::answer_update_prompt(Value::object()); }},
      {"preferences", [] { return updates::set_update_preferences(Value{{"automatic", true}}); }},
      {"handoff stop", [] { return update_handoff_stop("main"); }},
      {"handoff stop command", [this] { return command(&commands::CommandHandlers::voice_update_handoff_stop); }},
  };
  for (const auto& [what, action] : actions) {
    auto r = action();
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().message, "update_state_unavailable") << what;
  }
  EXPECT_TRUE(updates::allow_app_exit());
  EXPECT_FALSE(updates::exit_for_update_pending());
  EXPECT_FALSE(updates::install_runs_at_quit());
  EXPECT_FALSE(updates::update_install_in_progress(data.path()));
}

TEST_F(UpdateInstall, TheProgramGivesTheServiceEveryPortItsChecksAndEventsNeed) {
  const updates::UpdatePorts ports = update_ports(app);
  EXPECT_TRUE(ports.ask_backend) << "without it every check fails as if no backend were configured";
  EXPECT_TRUE(ports.send_event);
  EXPECT_TRUE(ports.emit);
  EXPECT_TRUE(ports.install_blockers);
  EXPECT_EQ(ports.install_blockers(), std::vector<std::string>{}) << "nothing runs in a fresh application";
}

// The built-in configuration passes its checks, so the check is asked of the backend it names; that
// host never resolves, and the request's own failure is the answer.
TEST_F(UpdateInstall, TheBuiltInConfigurationIsAskedAndItsUnreachableBackendIsTheFailure) {
  const updates::UpdatePorts ports = update_ports(app);
  auto r = ports.ask_backend("8f8e1f5e-1b59-4d1c-9a57-2d0b6c1f3e11");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().reason_code, "quarrix_configuration_invalid");
  EXPECT_TRUE(r.error().reason_code == "update_service_unavailable" || r.error().reason_code == "update_service_timeout")
      << r.error().reason_code;
}

TEST_F(UpdateInstall, UpdateCommandsFromAnotherWindowAreRefused) {
  for (auto member : {&commands::CommandHandlers::voice_update_restart_ack,
                      &commands::CommandHandlers::voice_update_handoff_stop}) {
    auto r = command(member, Value{{"requestId", "r"}, {"operationId", "o"}, {"approved", true}}, "recorder");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "update_install_blocked");
  }
  auto r = update_restart_ack(app, "recorder", "r", "o", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "update_install_blocked");
}

// A job that ends without a result (here the pool drops it) answers the fixed installation failure.
TEST_F(UpdateInstall, UpdateCommandsWhoseJobEndsWithoutAResultFailAsInstallFailed) {
  app.tasks.blocking().shutdown();
  for (auto member : {&commands::CommandHandlers::voice_update_restart_ack,
                      &commands::CommandHandlers::voice_update_handoff_stop}) {
    auto r = command(member, Value{{"requestId", "r"}, {"operationId", "o"}, {"approved", true}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "update_install_failed");
  }
}

TEST_F(UpdateInstall, CrashUploadBeforeTheRuntimeIsInstalledFails) {
  app.state.manage(std::make_shared<app::QuarrixRuntimeState>());
  auto r = command(&commands::CommandHandlers::voice_quarrix_crash_upload);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Quarrix crash upload worker failed");
}

// A job that ends without answering (here the pool drops it) still answers the page, as a failed worker.
TEST_F(UpdateInstall, CrashUploadWhoseJobEndsWithoutAnAnswerIsAFailedWorker) {
  runtime_journal::ScopedCapture journal;
  auto state = std::make_shared<app::QuarrixRuntimeState>();
  state->runtime_config = calbrest_desktop_runtime::RuntimeConfig{};
  app.state.manage(state);
  app.tasks.blocking().shutdown();
  std::promise<core::Result<Value>> answer;
  auto answered = answer.get_future();
  app::CallArgs args;
  args.window = "main";
  commands::handlers(app).voice_quarrix_crash_upload(app, args,
                                                     [&](core::Result<Value> r) { answer.set_value(std::move(r)); });
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the page never got an answer";
  auto r = answered.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Quarrix crash upload worker failed");
  auto failed = journal.sink().events_named("crash_upload_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].fields["reason_code"], "worker_failed");
}

TEST_F(UpdateInstall, CrashUploadWithNothingWaitingAnswersZeroAndJournalsCompletion) {
  runtime_journal::ScopedCapture journal;
  auto state = std::make_shared<app::QuarrixRuntimeState>();
  calbrest_desktop_runtime::RuntimeConfig config;
  config.base_url = "http://127.0.0.1:9";  // never asked: nothing is waiting
  config.app_id = "com.example.app";
  config.app_version = "0.2.1";
  config.environment = "prod";
  config.data_dir = data.path() / "runtime";
  state->runtime_config = config;
  state->queued_reports = 3;  // what an earlier count said
  app.state.manage(state);
  auto r = command(&commands::CommandHandlers::voice_quarrix_crash_upload);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (Value{{"uploaded_reports", 0}, {"queued_reports", 0}}));
  auto done = journal.sink().events_named("crash_upload_completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].fields["remaining_reports"], 0);
}

}  // namespace
}  // namespace app_setup

#include "app_setup/update_install.h"

#include <gtest/gtest.h>

#include "app_runtime/built_services.h"
#include "app_runtime/service_state.h"
#include "core/journal.h"
#include "runtime_config.h"
#include "shell/headless/headless_shell.h"
#include "testing/temp_dir.h"
#include "updates/update_service.h"
#include "workspace/owners.h"

namespace app_setup {
namespace {

using core::json::Value;

// The update operations as the application registers them, before the service is set up (the
// process-wide service, once set up, stays for the life of the process).
class UpdateInstall : public ::testing::Test {
 protected:
  shell::HeadlessShell shell;
  vtest::TempDir data;
  app::App app{shell, data.path()};
  UpdateInstall() { app::register_built_services(app); }
  core::Result<Value> call(std::string_view name, Value values = Value::object(), std::string window = "main") {
    app::CallArgs args;
    args.values = std::move(values);
    args.window = std::move(window);
    return app.services.call(name, app, args);
  }
};

TEST_F(UpdateInstall, BeforeSetUpTheStatusIsIdleAndActionsAreUnavailable) {
  // Another test of this process ran the whole set-up: the service it set up stays, bound to that
  // test's application, and "before set-up" can no longer be observed here.
  if (updates::update_service()) GTEST_SKIP() << "the update service was set up earlier in this process";
  auto status = call(workspace::owners::kUpdateStatus);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["state"], "idle");
  for (auto name : {workspace::owners::kUpdatePrepare, workspace::owners::kUpdateCancel, workspace::owners::kUpdateNotice,
                    workspace::owners::kUpdatePrompt,
                    std::string_view("task::voice_update_handoff_stop")}) {
    auto r = call(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message, "update_state_unavailable") << name;
  }
  EXPECT_EQ(*call("updates::allow_app_exit"), true);
  EXPECT_EQ(*call("updates::exit_for_update_pending"), false);
  EXPECT_EQ(*call("updates::install_runs_at_quit"), false);
  EXPECT_EQ(*call("updates::update_install_in_progress", Value{{"data_dir", data.path().string()}}), false);
}

TEST_F(UpdateInstall, UpdateCommandsFromAnotherWindowAreRefused) {
  for (auto name : {"task::voice_update_restart_ack", "task::voice_update_handoff_stop"}) {
    auto r = call(name, Value{{"requestId", "r"}, {"operationId", "o"}, {"approved", true}}, "recorder");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message, "update_install_blocked") << name;
  }
}

TEST_F(UpdateInstall, CrashUploadBeforeTheRuntimeIsInstalledFails) {
  app.state.manage(std::make_shared<app::QuarrixRuntimeState>());
  auto r = call("task::voice_quarrix_crash_upload");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Quarrix crash upload worker failed");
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
  auto r = call("task::voice_quarrix_crash_upload");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (Value{{"uploaded_reports", 0}, {"queued_reports", 0}}));
  auto done = journal.sink().events_named("crash_upload_completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].fields["remaining_reports"], 0);
}

}  // namespace
}  // namespace app_setup

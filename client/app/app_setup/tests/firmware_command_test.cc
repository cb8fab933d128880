// The `voice_firmware_upgrade` command's own checks before the service is asked.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "app_runtime/app.h"
#include "app_setup/external_recorder_services.h"
#include "app_setup/firmware_upgrade_services.h"
#include "commands/handlers.h"
#include "core/oneshot.h"
#include "external_recorder/diagnostics/journal.h"
#include "external_recorder/diagnostics/tests/journal_support.h"
#include "external_recorder/recorder_controller.h"
#include "external_recorder/service/action_entry.h"
#include "firmware_upgrade/service.h"
#include "shell/headless/headless_shell.h"
#include "testing/temp_dir.h"
#include "recorder_data_root.h"

namespace {

using core::json::Value;

TEST(FirmwareCommand, ActionWordsAndTheMembersTheCommandChecks) {
  vtest::TempDir dir;
  auto service = firmware_upgrade::FirmwareUpgradeService::create(dir.path(), firmware_upgrade::release_identity(), {});
  struct Case {
    const char* action;
    Value body;
    const char* answer;  // "snapshot" for a snapshot, else the refusal text
  };
  const Case cases[] = {
      {"Start", Value::object(), "Unknown firmware action"},
      {"launch", Value::object(), "Unknown firmware action"},
      {"start", nullptr, "firmware_upgrade_target_required"},
      {"start", Value{{"target", 3}, {"receiver_profile", "v1_3_2"}}, "firmware_upgrade_target_required"},
      {"start", Value{{"receiver_profile", 1}}, "firmware_upgrade_target_required"},
      {"start", Value{{"target", "mcu"}}, "firmware_upgrade_receiver_profile_required"},
      {"preflight", Value{{"path", "   "}}, "firmware_inspect_missing"},
      {"preflight", Value{{"path", "\u3000\t"}}, "firmware_inspect_missing"},
      {"preflight", nullptr, "firmware_inspect_missing"},
      {"select_transport", Value{{"transport", "wifi"}}, "usb_platform_unsupported"},
      {"select_transport", nullptr, "usb_platform_unsupported"},
      {"snapshot", nullptr, "snapshot"},
      {"cancel", nullptr, "snapshot"},
      {"reset", Value::array(), "snapshot"},
  };
  for (const Case& c : cases) {
    const auto answer = app_setup::run_firmware_action(*service, c.action, c.body);
    if (std::string_view(c.answer) == "snapshot") {
      ASSERT_TRUE(answer) << c.action << ": " << answer.error().message;
      EXPECT_TRUE((*answer)["job"].is_object()) << c.action;
    } else {
      ASSERT_FALSE(answer) << c.action << " " << c.body.dump();
      EXPECT_EQ(answer.error().message, c.answer) << c.action << " " << c.body.dump();
    }
  }
  // An empty target text reaches the service, which knows no such target.
  const auto started = app_setup::run_firmware_action(*service, "start", Value{{"target", ""}, {"receiver_profile", ""}});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().reason_code, "firmware_upgrade_target_required");
  // Verification and the USB claim are answered by the service now: neither applies to an idle job.
  EXPECT_EQ(app_setup::run_firmware_action(*service, "verify", nullptr).error().message,
            "firmware_upgrade_device_unavailable");
  EXPECT_EQ(app_setup::run_firmware_action(*service, "usb_authorize", nullptr).error().message,
            "firmware_upgrade_verification_required");
}

// The lines of `event` in the process's recorder journal, created once for the process in a folder
// that outlives every test here.
size_t recorder_journal_lines(std::string_view event) {
  namespace rd = external_recorder::diagnostics;
  rd::test::start_process_journal();
  EXPECT_TRUE(rd::flush_journal());
  return rd::test::process_journal_event_count(event).value_or(0);
}

// A recovery record left by a crash keeps the recorder fenced from the recorder service's start,
// through the firmware service's restore, until a verification settles it. The fence starts in
// that state: no change of it is journalled at the start.
TEST(FirmwareCommand, ARecordLeftByACrashFencesTheRecorderFromItsStart) {
  for (const bool left : {true, false}) {
    const size_t fence_lines = recorder_journal_lines("firmware_fence");
    vtest::ScopedDataDir data;
    if (left) std::ofstream(data.path() / "firmware-upgrade-recovery.json") << R"({"schema_version":1})";
    shell::HeadlessShell shell;
    app::App app(shell, data.path());
    (void)vtest::fresh_recorder_library();
    ASSERT_TRUE(app_setup::start_recorder_service(app));
    auto controller = app.state.get<external_recorder::RecorderController>();
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->service()->firmware_fence_raised(), left);
    EXPECT_EQ(recorder_journal_lines("firmware_fence"), fence_lines) << "the start changed no fence";
    ASSERT_TRUE(app_setup::recover_firmware_upgrade_at_startup(app, data.path().string()));
    EXPECT_EQ(controller->service()->firmware_fence_raised(), left);
    const auto reset = app_setup::run_firmware_command(app, "reset", nullptr);
    EXPECT_EQ(reset ? "ok" : reset.error().message, left ? "firmware_upgrade_verification_required" : "ok");
    // The recorder's own actions are refused too while the fence is on.
    if (left) {
      const auto scan = app_setup::run_recorder_command(app, "scan/start", Value::object());
      ASSERT_FALSE(scan);
      EXPECT_EQ(scan.error().message, "firmware_upgrade_verification_required");
    }
  }
}

// The page's two commands reach the services through their handlers, filled before the loop;
// before either service is up they answer as a missing service does.
TEST(FirmwareCommand, ThePagesRecorderAndFirmwareCommandsAnswerThroughTheirHandlers) {
  vtest::ScopedDataDir data;
  shell::HeadlessShell shell;
  app::App app(shell, data.path());
  app_setup::install_external_recorder_commands(app);
  app_setup::install_firmware_upgrade_commands(app);
  const commands::CommandHandlers& handlers = commands::handlers(app);
  ASSERT_TRUE(handlers.voice_recorder);
  ASSERT_TRUE(handlers.voice_firmware_upgrade);
  auto answer = [&app](const commands::Handler& handler, const char* action) {
    app::CallArgs args;
    args.values = Value{{"action", action}, {"body", Value::object()}};
    auto [tx, rx] = core::make_oneshot<Value>();
    handler(app, args, [tx = std::move(tx)](core::Result<Value> r) mutable { tx.send(std::move(r)); });
    auto out = rx.wait(std::chrono::seconds(30));
    EXPECT_FALSE(!out && out.error().message == core::kReplyTimedOutText) << "no answer";
    return out;
  };
  EXPECT_EQ(answer(handlers.voice_recorder, "scan/start").error().message, "The recorder service is not running");
  EXPECT_EQ(answer(handlers.voice_firmware_upgrade, "snapshot").error().message, "firmware_upgrade_device_unavailable");

  (void)vtest::fresh_recorder_library();
  ASSERT_TRUE(app_setup::start_recorder_service(app));
  ASSERT_TRUE(app_setup::recover_firmware_upgrade_at_startup(app, data.path().string()));
  const auto snapshot = answer(handlers.voice_firmware_upgrade, "snapshot");
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  EXPECT_TRUE((*snapshot)["job"].is_object());
  EXPECT_EQ(answer(handlers.voice_firmware_upgrade, "launch").error().message, "Unknown firmware action");
  // Both state actions answer the published state document.
  for (const char* action : {"snapshot", "capabilities"}) {
    const auto state = answer(handlers.voice_recorder, action);
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_TRUE((*state)["revision"].is_number()) << action;
    EXPECT_TRUE(state->contains("diagnostics")) << action;
  }
  const auto unknown = answer(handlers.voice_recorder, "no-such-action");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, external_recorder::service::kUnknownRecorderActionText);
}

}  // namespace

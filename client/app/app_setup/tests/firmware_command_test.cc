// The `voice_firmware_upgrade` command's own checks before the service is asked.
#include <gtest/gtest.h>

#include <fstream>

#include "app_runtime/app.h"
#include "app_setup/firmware_upgrade_services.h"
#include "external_recorder/recorder_controller.h"
#include "firmware_upgrade/service.h"
#include "shell/headless/headless_shell.h"
#include "testing/temp_dir.h"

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

// A recovery record left by a crash keeps the recorder fenced from the recorder service's start,
// through the firmware service's restore, until a verification settles it.
TEST(FirmwareCommand, ARecordLeftByACrashFencesTheRecorderFromItsStart) {
  for (const bool left : {true, false}) {
    vtest::ScopedDataDir data;
    if (left) std::ofstream(data.path() / "firmware-upgrade-recovery.json") << R"({"schema_version":1})";
    shell::HeadlessShell shell;
    app::App app(shell, data.path());
    ASSERT_TRUE(app.services.call("external_recorder::RecorderService::start", app));
    auto controller = app.state.get<external_recorder::RecorderController>();
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->service()->firmware_fence_raised(), left);
    app::CallArgs args;
    args.values = Value{{"data_dir", data.path().string()}};
    ASSERT_TRUE(app.services.call("firmware_upgrade::recover_at_startup", app, args));
    EXPECT_EQ(controller->service()->firmware_fence_raised(), left);
    args.values = Value{{"action", "reset"}, {"body", nullptr}};
    const auto reset = app.services.call("task::voice_firmware_upgrade", app, args);
    EXPECT_EQ(reset ? "ok" : reset.error().message, left ? "firmware_upgrade_verification_required" : "ok");
    // The recorder's own actions are refused too while the fence is on.
    if (left) {
      args.values = Value{{"action", "scan/start"}, {"body", Value::object()}};
      const auto scan = app.services.call("task::voice_recorder", app, args);
      ASSERT_FALSE(scan);
      EXPECT_EQ(scan.error().message, "firmware_upgrade_verification_required");
    }
  }
}

}  // namespace

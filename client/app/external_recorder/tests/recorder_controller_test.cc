/*
 * Checks which actions the controller turns away while a quit or a firmware upgrade is under way,
 * and how its shutdown step ends. The first fixture sends action names to handle() and compares
 * the refusal texts; the second calls begin_shutdown() and reads the event names the service
 * journals. The quit flag is process-wide state, so the first fixture clears it before and after
 * each test.
 */
#include "external_recorder/recorder_controller.h"

#include <gtest/gtest.h>

#include "diagnostic_startup/quit_decision.h"

namespace external_recorder {
namespace {

using core::json::Value;

class RecorderControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { diagnostic_startup::quit_state().quit_in_progress.store(false); }
  void TearDown() override { diagnostic_startup::quit_state().quit_in_progress.store(false); }
  std::string error_of(std::string_view action) {
    auto r = controller.handle(action, Value::object());
    return r ? std::string("ok") : r.error().message;
  }
  // Declared before the controller, whose initialiser uses it; members are built in this order.
  std::shared_ptr<RecorderService> service = RecorderService::create({});
  RecorderController controller{service};
};

// "made/up" is no real action: it must get the same refusal as the others, so the refusal comes
// before an unknown name is reported.
const std::vector<std::string_view> kWork = {"scan/start", "scan/stop", "connect", "authenticate", "files/refresh",
                                             "device_info/refresh", "disconnect", "download/start", "made/up"};

TEST_F(RecorderControllerTest, DuringAQuitOnlyTheStateIsAnswered) {
  diagnostic_startup::quit_state().quit_in_progress.store(true);
  EXPECT_EQ(error_of("snapshot"), "ok");
  EXPECT_EQ(error_of("capabilities"), "ok");
  for (auto action : kWork) EXPECT_EQ(error_of(action), kQuitRefusalText) << action;
}

TEST_F(RecorderControllerTest, TheFirmwareFenceLeavesOnlyTheDiagnostics) {
  service->raise_firmware_fence();
  for (auto action : kWork) EXPECT_EQ(error_of(action), kFenceRefusalText) << action;
  // Only the fence text is ruled out, because the action may still fail for another reason, such
  // as the empty payload.
  EXPECT_NE(error_of("diagnostics/show"), kFenceRefusalText);
  EXPECT_EQ(error_of("snapshot"), "ok");
  service->lower_firmware_fence();
  EXPECT_NE(error_of("files/refresh"), kFenceRefusalText);
}

// The recorder's part of a quit, with the journal the test reads and a clock that moves only when
// the shutdown sleeps.
class RecorderShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RecorderServicePorts ports;
    ports.journal_event = [this](std::string_view event, Value) { journal.emplace_back(event); };
    service = RecorderService::create(std::move(ports));
    controller = std::make_unique<RecorderController>(service, clock);
  }
  static std::string error_of(const core::Status& s) { return s ? std::string("ok") : s.error().message; }
  // Members are destroyed in reverse order, so the controller and the service go before the
  // journal that the port's lambda writes to.
  core::ManualClock clock;
  std::vector<std::string> journal;
  std::shared_ptr<RecorderService> service;
  std::unique_ptr<RecorderController> controller;
};

TEST_F(RecorderShutdownTest, WithNothingConnectedTheQuitGoesOn) {
  EXPECT_EQ(error_of(controller->begin_shutdown()), "ok");
  ASSERT_GE(journal.size(), 2u);
  EXPECT_EQ(journal.front(), "shutdown_requested");
  EXPECT_EQ(journal.back(), "shutdown_completed");
  EXPECT_EQ(service->state_snapshot()["phase"], "disconnected");
}

TEST_F(RecorderShutdownTest, AFirmwareUpgradeRefusesTheQuitAndIsNotCancelled) {
  auto upgrade = service->begin_firmware_upgrade_operation();
  ASSERT_TRUE(upgrade);
  service->raise_firmware_fence();
  EXPECT_EQ(error_of(controller->begin_shutdown()), "firmware_upgrade_operation_in_progress");
  EXPECT_EQ(upgrade->cancel->load(), 0u);
  service->lower_firmware_fence();
}

TEST_F(RecorderShutdownTest, AnOperationThatDoesNotStopWithinAMinuteRefusesTheQuit) {
  // The claim is held to the end of the test, so the slot never frees and begin_shutdown() has to
  // use up its whole wait.
  auto running = service->begin_unowned_operation();
  ASSERT_TRUE(running);
  const auto before = clock.mono_now();
  EXPECT_EQ(error_of(controller->begin_shutdown()),
            "Recorder cleanup is still running. Vesperlyn will stay open; try Quit again after it finishes");
  EXPECT_GE(clock.mono_now() - before, std::chrono::seconds(60));
  EXPECT_NE(running->cancel->load(), 0u);  // it was asked to stop
  EXPECT_NE(journal.back(), "shutdown_completed");
}

}  // namespace
}  // namespace external_recorder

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
  std::shared_ptr<RecorderService> service = RecorderService::create({});
  RecorderController controller{service};
};

const std::vector<std::string_view> kWork = {"scan/start", "scan/stop", "connect", "authenticate", "files/refresh",
                                             "device-info/refresh", "disconnect", "download/start", "made/up"};

TEST_F(RecorderControllerTest, DuringAQuitOnlyTheStateIsAnswered) {
  diagnostic_startup::quit_state().quit_in_progress.store(true);
  EXPECT_EQ(error_of("snapshot"), "ok");
  EXPECT_EQ(error_of("capabilities"), "ok");
  for (auto action : kWork) EXPECT_EQ(error_of(action), kQuitRefusalText) << action;
}

TEST_F(RecorderControllerTest, TheFirmwareFenceLeavesOnlyTheDiagnostics) {
  service->raise_firmware_fence();
  for (auto action : kWork) EXPECT_EQ(error_of(action), kFenceRefusalText) << action;
  EXPECT_NE(error_of("diagnostics/show"), kFenceRefusalText);
  EXPECT_EQ(error_of("snapshot"), "ok");
  service->lower_firmware_fence();
  EXPECT_NE(error_of("files/refresh"), kFenceRefusalText);
}

}  // namespace
}  // namespace external_recorder

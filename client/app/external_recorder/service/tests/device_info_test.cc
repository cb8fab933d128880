/*
 * Checks how a device-info field's entry changes with each read result, which field is due next,
 * and how a live connection fills these entries. The first two tests pass JSON entries and a fixed
 * time to the functions, so no clock or recorder is involved. The others scan and connect through
 * the controller during set-up, then compare the published snapshot with the journal's
 * "device_info_pass" lines.
 */
#include "external_recorder/service/device_info.h"

#include <thread>

#include "external_recorder/recorder_controller.h"
#include "external_recorder/service/value_builders.h"
#include "connect_outcome.h"
#include "service_fixture.h"

namespace external_recorder::service::test {
namespace {

using core::json::Value;
using namespace std::chrono_literals;

TEST(DeviceInfoEntry, FailuresSpaceTheRetriesOutAndAValueResetsThem) {
  const int64_t now = 1'000'000;
  Value entry = unknown_device_info_field();
  entry["read_at"] = 5;
  struct Step {
    uint64_t failures;
    Value retry_after;
  };
  // With now at 1,000,000 the first failure allows a retry at 1,030,000 and the second at
  // 1,060,000. From the third on there is no retry time, and the failure count alone rules the
  // field out.
  const std::vector<Step> steps = {{1, now + 30'000}, {2, now + 60'000}, {3, nullptr}, {4, nullptr}};
  for (const auto& step : steps) {
    // Each result is fed back in as the next entry, which is how the failures add up; the attempts
    // value is simply the 7 passed in.
    entry = record_device_info_value(entry, "battery", std::nullopt, 7, now);
    EXPECT_EQ(entry["failures"], step.failures);
    EXPECT_EQ(entry["retry_after"], step.retry_after);
    EXPECT_EQ(entry["state"], "unknown");
    EXPECT_EQ(entry["error"], kNoValidResponseText);
    EXPECT_EQ(entry["read_at"], 5);  // the last good read stays
    EXPECT_EQ(entry["attempts"], 7);
  }
  // The recorder's own "not reported" answer is a failure too.
  EXPECT_EQ(record_device_info_value(unknown_device_info_field(), "battery", transport::DeviceValue{}, 1, now)["failures"], 1);
  entry = record_device_info_value(entry, "battery", transport::DeviceValue{uint64_t{87}}, 8, now);
  EXPECT_EQ(entry, (Value{{"attempts", 8}, {"error", nullptr}, {"failures", 0}, {"read_at", now},
                          {"retry_after", nullptr}, {"state", "known"}, {"value", 87}}));
}

TEST(DeviceInfoEntry, TheNextDueFieldSkipsKnownExhaustedAndWaitingOnesAndFallsBackToTheBattery) {
  const int64_t now = 1'000'000;
  Value info = Value::object();
  for (std::string_view f : kDeviceInfoFields) info[std::string(f)] = unknown_device_info_field();
  EXPECT_EQ(next_due_device_info_field(info, now), "battery");
  info["battery"]["state"] = "known";
  info["firmware"]["failures"] = 3;
  info["wifi_firmware"]["retry_after"] = now + 1;
  // Battery is known, firmware has used up its three failures and wifi_firmware is due one tick
  // too late, so mac is the first field left.
  EXPECT_EQ(next_due_device_info_field(info, now), "mac");
  // A retry time equal to now already counts as due, and wifi_firmware comes before mac.
  info["wifi_firmware"]["retry_after"] = now;
  EXPECT_EQ(next_due_device_info_field(info, now), "wifi_firmware");
  // Firmware is left out because its three failures already exclude it.
  for (std::string_view f : {"wifi_firmware", "mac", "clock", "record_mode", "usb_mode"}) info[std::string(f)]["state"] = "known";
  // Nothing due (the Wi-Fi state never is): the battery again, though known.
  EXPECT_EQ(next_due_device_info_field(info, now), "battery");
  // The fallback honours a waiting time too, so a battery that must wait leaves no field to read.
  info["battery"]["retry_after"] = now + 5;
  EXPECT_EQ(next_due_device_info_field(info, now), std::nullopt);
}

class DeviceInfoReadTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    start();
    controller = std::make_unique<RecorderController>(service, clock);
    ASSERT_TRUE(controller->handle("scan/start", Value::object()));
    // The scan answers before it has found anything, and the connect needs a listed candidate;
    // this polls up to 500 times, 5 ms apart.
    for (int i = 0; i < 500 && service->state_snapshot()["candidates"].empty(); ++i) std::this_thread::sleep_for(5ms);
    auto connected =
        connect_outcome(*service, clock, "connect", controller->handle("connect", Value{{"device_id", "AA:01"}}));
    ASSERT_TRUE(connected) << connected.error().message;
  }
  void TearDown() override {
    controller.reset();
    ServiceFixture::TearDown();
  }
  std::unique_ptr<RecorderController> controller;
};

TEST_F(DeviceInfoReadTest, AConnectionReadsEveryFieldButTheWifiState) {
  const Value info = service->state_snapshot()["device_info"];
  EXPECT_EQ(info["battery"]["value"], 87);
  EXPECT_EQ(info["firmware"]["value"], "V1.4.2");
  EXPECT_EQ(info["refreshing"], false);
  EXPECT_EQ(info["wifi_state"]["state"], "unknown");
  auto passes = lines_of("device_info_pass");
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_EQ(passes[0].fields["ok"], true);
  // One for each field except the Wi-Fi state: battery, firmware, wifi_firmware, mac, clock,
  // record_mode and usb_mode.
  EXPECT_EQ(passes[0].fields["attempt"], 7);
}

TEST_F(DeviceInfoReadTest, ACaptureStartingDuringTheReadEndsItAndIsPublished) {
  recorder->script(std::string(transport::device_value_command(transport::DeviceValueKind::Firmware)),
                   {"TRLM_DEV&STE&1", "TRLM_DEV&RT&REC009&5"});
  auto answer = controller->handle("device_info/refresh", Value::object());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, kCapturingRefusalText);
  const Value live = service->state_snapshot();
  EXPECT_EQ(live["recording"], true);
  EXPECT_EQ(live["device_info"]["refreshing"], false);
  EXPECT_EQ(live["phase"], "ready");  // the session stays
  auto passes = lines_of("device_info_pass");
  // The first pass belongs to the connection made in set-up, so index 1 is this refresh.
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_EQ(passes[1].fields["ok"], false);
  EXPECT_EQ(passes[1].fields["attempt"], 1);  // the battery answered before the capture began
  // While it records, a refresh is refused before anything is sent.
  const size_t written = recorder->written().size();
  EXPECT_EQ(controller->handle("device_info/refresh", Value::object()).error().message, kCapturingRefusalText);
  EXPECT_EQ(recorder->written().size(), written);
}

TEST_F(DeviceInfoReadTest, AForcedRefreshReadsTheWifiStateToo) {
  // The connection left this field unknown; only the explicit request reads it.
  ASSERT_TRUE(controller->handle("device_info/refresh", Value::object()));
  EXPECT_EQ(service->state_snapshot()["device_info"]["wifi_state"]["state"], "known");
}

}  // namespace
}  // namespace external_recorder::service::test

// The service's direct actions and its status snapshot, on ports the test stands in for.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "firmware_upgrade/recovery_file.h"
#include "firmware_upgrade/service.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using core::json::Value;
using firmware_upgrade::FirmwareUpgradePorts;
using firmware_upgrade::FirmwareUpgradeService;

class FirmwareService : public ::testing::Test {
 protected:
  std::shared_ptr<FirmwareUpgradeService> make(bool with_recorder = false) {
    FirmwareUpgradePorts ports;
    ports.usb_status = [this] { return usb; };
    ports.usb_call = [this](std::string_view command, const Value& args) -> core::Result<Value> {
      calls.push_back(std::string(command) + " " + args.dump());
      if (usb_refusal) return std::unexpected(core::Error(*usb_refusal, *usb_refusal));
      return usb;
    };
    ports.journal_event = [this](std::string_view event, Value fields) {
      journal.push_back(std::string(event) + " " + fields.dump());
    };
    if (with_recorder) {
      ports.set_fence = [this](bool on) { fence = on; };
      ports.device_view = [] { return Value{{"supported", true}, {"phase", "ready"}, {"device_connected", true}}; };
    }
    return FirmwareUpgradeService::create(dir.path(), firmware_upgrade::release_identity(), std::move(ports));
  }
  static std::string code(const core::Result<Value>& r) { return r ? "ok" : r.error().message; }

  vtest::TempDir dir;
  Value usb = Value{{"supported", true}, {"authorization", "not_requested"}, {"reason", "usb_authorization_required"},
                    {"devices", Value::array()}, {"selected_device_id", nullptr}, {"session_id", nullptr}};
  std::optional<std::string> usb_refusal;
  std::vector<std::string> calls, journal;
  std::optional<bool> fence;
};

TEST_F(FirmwareService, FreshSnapshotShowsTheIdleJobTheFixedDeviceViewAndTheUsbStatus) {
  auto service = make();
  const Value snap = *service->snapshot();
  EXPECT_EQ(snap["revision"], 0);
  EXPECT_EQ(snap["transports"], Value::array()) << "no package analysed";
  EXPECT_TRUE(snap["analysis"].is_null());
  EXPECT_EQ(snap["usb"], usb);
  EXPECT_EQ(snap["device"]["supported"], false);
  EXPECT_EQ(snap["device"]["phase"], "unavailable");
  EXPECT_EQ(snap["device"]["bluetooth"], "not_checked");
  EXPECT_TRUE(snap["device"]["busy"].is_null());
  EXPECT_EQ(snap["job"]["phase"], "idle");
  EXPECT_EQ(snap["job"]["can_cancel"], true);
  EXPECT_FALSE(snap["job"].contains("usb_binding"));
  EXPECT_FALSE(snap["job"].contains("usb_mutation_proof"));
}

TEST_F(FirmwareService, ASteadyUsbStateIsJournaledOnceAndEachChangeOnceMore) {
  auto service = make();
  (void)service->snapshot();
  (void)service->snapshot();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_NE(journal[0].find(R"("phase":"not_requested")"), std::string::npos);
  EXPECT_NE(journal[0].find(R"("transport":"usb_adfu")"), std::string::npos);
  usb["reason"] = nullptr;
  (void)service->snapshot();
  EXPECT_EQ(journal.size(), 2u);
}

TEST_F(FirmwareService, SelectTransportWithoutAPackage) {
  auto service = make();
  EXPECT_EQ(code(service->select_transport("wifi")), "usb_platform_unsupported");
  EXPECT_EQ(service->revision(), 0u);
  const Value snap = *service->select_transport("usb_adfu");
  EXPECT_EQ(snap["job"]["transport"], "usb_adfu");
  EXPECT_EQ(snap["revision"], 1);
  EXPECT_EQ(service->job().phase, "idle") << "only the transport changes";
}

TEST_F(FirmwareService, ResetAndCancelFollowThePhaseGuards) {
  auto service = make();
  const std::string first = service->job().id;
  const Value canceled = *service->cancel();
  EXPECT_EQ(canceled["job"]["phase"], "canceled");
  EXPECT_EQ(canceled["job"]["id"], first) << "cancel keeps the job";
  const Value reset = *service->reset();
  EXPECT_EQ(reset["job"]["phase"], "idle");
  EXPECT_NE(reset["job"]["id"], first) << "reset makes a new job";
  EXPECT_EQ(reset["revision"], 2);
}

TEST_F(FirmwareService, SelectUsbDeviceRebindsTheJobAndBlocksItWithoutAUsbPackage) {
  auto service = make();
  EXPECT_EQ(code(service->select_usb_device("D1")), "firmware_upgrade_verification_required") << "a Bluetooth job";
  ASSERT_TRUE(service->select_transport("usb_adfu"));
  const std::string before = service->job().id;
  usb_refusal = "usb_device_required";
  EXPECT_EQ(code(service->select_usb_device("D1")), "usb_device_required");
  EXPECT_EQ(service->job().id, before) << "a refused select leaves the job";
  usb_refusal.reset();
  usb["selected_device_id"] = "D1";
  usb["session_id"] = "S1";
  usb["authorization"] = "attached";
  usb["reason"] = "ready";
  const Value snap = *service->select_usb_device("D1");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], R"(select {"device_id":"D1"})");
  EXPECT_NE(snap["job"]["id"], before);
  EXPECT_EQ(snap["job"]["device_id"], "D1");
  EXPECT_EQ(snap["job"]["session_id"], "S1");
  EXPECT_EQ(snap["job"]["phase"], "blocked");
  EXPECT_EQ(snap["job"]["blocker"], "usb_package_unsupported");
}

TEST_F(FirmwareService, TheFenceFollowsTheRestoredJob) {
  {
    auto service = make(/*with_recorder=*/true);
    EXPECT_EQ(fence, false);
    EXPECT_EQ((*service->snapshot())["device"]["supported"], true) << "the recorder's own view";
  }
  std::ofstream(dir.file("firmware-upgrade-recovery.json")) << "{}";
  auto service = make(/*with_recorder=*/true);
  EXPECT_EQ(fence, true);
  const Value snap = *service->snapshot();
  EXPECT_EQ(snap["job"]["phase"], "uncertain");
  EXPECT_EQ(snap["job"]["error"], "firmware_recovery_record_invalid");
  EXPECT_EQ(snap["job"]["can_cancel"], false);
  EXPECT_EQ(code(service->select_transport("ble")), "firmware_upgrade_verification_required");
}

}  // namespace

// The USB path's claim of the recorder: authorisation, its release by reset and cancel, and the
// recovery record a release may discard, on ports the test stands in for.
#include <gtest/gtest.h>

#include <fstream>

#include "firmware_package/package_file.h"
#include "firmware_upgrade/service.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using core::json::Value;
using firmware_upgrade::FirmwareUpgradeService;

class UsbAuthorization : public ::testing::Test {
 public:
  void SetUp() override { std::ofstream(dir.file("factory.fw"), std::ios::binary) << "factory"; }

  std::shared_ptr<FirmwareUpgradeService> make() {
    firmware_upgrade::FirmwareUpgradePorts ports;
    ports.set_fence = [this](bool on) { fence = on; };
    ports.recorder_running = [] { return true; };
    ports.device_view = [this] { return device; };
    ports.usb_status = [this] { return usb; };
    ports.usb_call = [this](std::string_view command, const Value&) -> core::Result<Value> {
      calls.emplace_back(command);
      if (refuse_command == command) return core::fail("usb_authorization_failed", "usb_authorization_failed");
      return usb;
    };
    ports.journal_event = [this](std::string_view event, Value fields) {
      journal.push_back(std::string(event) + " " + fields.dump());
    };
    ports.operation_cancelled = [this](const std::shared_ptr<void>&) { return run_cancelled; };
    ports.claim_recorder = [this]() -> core::Result<std::shared_ptr<void>> {
      ++claims;
      auto held = std::make_shared<int>(0);
      claim = held;
      return std::shared_ptr<void>(held);
    };
    ports.inspect = [this](const std::string& path, bool usb_wanted) -> core::Result<firmware_upgrade::PreflightInspection> {
      auto file = TRY(firmware_package::read_package_file(path, false));
      firmware_upgrade::PreflightInspection out;
      out.inspection.report = Value{{"sha256", file.sha256}, {"size_bytes", file.size}, {"role", "factory_flash_container"}};
      if (usb_wanted && with_material) {
        firmware_upgrade::UsbFirmwareMaterial material;
        material.source_sha256 = file.sha256;
        out.usb = material;
      }
      return out;
    };
    return FirmwareUpgradeService::create(dir.path(), firmware_upgrade::release_identity(), std::move(ports));
  }
  std::shared_ptr<FirmwareUpgradeService> usb_job() {
    auto service = make();
    const Value snap = *service->preflight(dir.file("factory.fw").string(), "usb_adfu");
    EXPECT_EQ(snap["job"]["total_sectors"], 322);
    EXPECT_EQ(snap["job"]["total_bytes"], 1'316'864);
    return service;
  }
  bool claimed() const { return !claim.expired(); }
  static std::string code(const core::Result<Value>& r) { return r ? "ok" : r.error().message; }

  vtest::TempDir dir;
  Value device = Value{{"supported", true}, {"recording", false}, {"busy", false}};
  Value usb = Value{{"supported", true}, {"authorization", "registering"}, {"reason", nullptr},
                    {"selected_device_id", nullptr}, {"session_id", nullptr}};
  std::string refuse_command;
  bool with_material = true;
  bool run_cancelled = false;
  std::vector<std::string> calls, journal;
  int claims = 0;
  std::weak_ptr<int> claim;
  std::optional<bool> fence;
};

TEST_F(UsbAuthorization, OnlyAWaitingUsbJobWithAPackagePlanMayClaimTheRecorder) {
  auto service = make();
  EXPECT_EQ(code(service->usb_authorize()), "firmware_upgrade_verification_required") << "a Bluetooth job";
  ASSERT_TRUE(service->select_transport("usb_adfu"));
  EXPECT_EQ(code(service->usb_authorize()), "firmware_upgrade_verification_required") << "no USB package plan";
  service = usb_job();
  device["recording"] = true;
  EXPECT_EQ(code(service->usb_authorize()), "recorder_busy");
  EXPECT_EQ(claims, 0) << "nothing claimed";
  EXPECT_FALSE(fence.value_or(false));
}

TEST_F(UsbAuthorization, AnAuthorisationHoldsTheRecorderUntilResetReleasesIt) {
  auto service = usb_job();
  const uint64_t before = service->revision();
  const Value snap = *service->usb_authorize();
  EXPECT_TRUE(claimed());
  EXPECT_EQ(fence, true);
  EXPECT_EQ(snap["job"]["usb_phase"], "waiting_attachment");
  EXPECT_EQ(snap["revision"], before + 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"authorize"}));
  ASSERT_FALSE(journal.empty());
  EXPECT_NE(std::find_if(journal.begin(), journal.end(),
                         [](const std::string& line) {
                           return line.rfind("firmware_usb_authorization ", 0) == 0 &&
                                  line.find(R"("phase":"registering")") != std::string::npos;
                         }),
            journal.end());
  // The recorder's own busy flag no longer blocks the job it now belongs to.
  device["busy"] = true;
  usb["selected_device_id"] = "D1";
  usb["authorization"] = "attached";
  EXPECT_EQ((*service->usb_authorize())["job"]["phase"], "ready") << "a repeat only refreshes";
  EXPECT_EQ(claims, 1);
  EXPECT_EQ(calls.size(), 1u);

  const Value reset = *service->reset();
  EXPECT_EQ(reset["job"]["phase"], "idle");
  EXPECT_EQ(calls.back(), "cancel");
  EXPECT_FALSE(claimed());
  EXPECT_EQ(fence, false);
}

TEST_F(UsbAuthorization, AFailedAuthoriseGivesTheRecorderBack) {
  auto service = usb_job();
  refuse_command = "authorize";
  EXPECT_EQ(code(service->usb_authorize()), "usb_authorization_failed");
  EXPECT_EQ(calls, (std::vector<std::string>{"authorize", "cancel"}));
  EXPECT_FALSE(claimed());
  EXPECT_EQ(fence, false);
}

TEST_F(UsbAuthorization, AReleaseThatCannotDiscardTheRecordKeepsTheClaimAndTheFile) {
  auto service = usb_job();
  ASSERT_TRUE(service->usb_authorize());
  std::ofstream(dir.file("firmware-upgrade-recovery.json")) << R"({"schema_version":1,"job":{}})";
  EXPECT_EQ(code(service->cancel()), "firmware_recovery_record_invalid");
  EXPECT_TRUE(claimed());
  EXPECT_EQ(fence, true);
  EXPECT_TRUE(fs::exists(dir.file("firmware-upgrade-recovery.json")));
  fs::remove(dir.file("firmware-upgrade-recovery.json"));
  refuse_command = "cancel";
  EXPECT_EQ(code(service->reset()), "usb_authorization_failed") << "the library would not let go";
  EXPECT_TRUE(claimed());
  refuse_command.clear();
  EXPECT_EQ((*service->cancel())["job"]["phase"], "canceled");
  EXPECT_FALSE(claimed());
}

// The write fails before the recorder is opened in the library (the package changed since the
// preflight, or the run was cancelled): the library is still closed and cancelled, so its
// authorisation goes back; one that will not cancel keeps the recorder claimed for a release.
TEST_F(UsbAuthorization, AWriteThatFailsBeforeOpeningClosesAndCancelsTheLibrary) {
  struct Case {
    const char* what;
    bool change_package;
    bool cancel_run;
    bool library_refuses_cancel;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"package changed", true, false, false, "firmware_package_changed"},
      {"run cancelled, library keeps the recorder", false, true, true, "usb_release_required"},
  };
  for (const Case& c : cases) {
    std::ofstream(dir.file("factory.fw"), std::ios::binary | std::ios::trunc) << "factory";
    calls.clear();
    refuse_command.clear();
    run_cancelled = false;
    usb["selected_device_id"] = nullptr;
    usb["authorization"] = "registering";
    auto service = usb_job();
    ASSERT_TRUE(service->usb_authorize()) << c.what;
    usb["selected_device_id"] = "D1";
    usb["authorization"] = "attached";
    usb["session_id"] = "S1";
    const Value ready = *service->snapshot();
    ASSERT_EQ(ready["job"]["phase"], "ready") << c.what << ready["job"].dump();
    if (c.change_package) std::ofstream(dir.file("factory.fw"), std::ios::binary | std::ios::trunc) << "factorZ";
    run_cancelled = c.cancel_run;
    if (c.library_refuses_cancel) refuse_command = "cancel";
    const Value body{{"target", "mcu"},           {"receiver_profile", "usb_app_only"}, {"transport", "usb_adfu"},
                     {"confirmed", true},         {"usb_idle_confirmed", true},         {"usb_power_confirmed", true},
                     {"job_id", ready["job"]["id"]}, {"device_id", "D1"},               {"session_id", "S1"}};
    const Value snap = *service->start(body);
    EXPECT_EQ(snap["job"]["phase"], "failed") << c.what;
    EXPECT_EQ(snap["job"]["error"], c.error) << c.what;
    EXPECT_EQ(calls, (std::vector<std::string>{"authorize", "binding", "close", "cancel"})) << c.what;
    EXPECT_EQ(claimed(), c.library_refuses_cancel) << c.what;
    EXPECT_EQ(fence, c.library_refuses_cancel) << c.what;
  }
}

TEST_F(UsbAuthorization, AUsbPreflightWithoutMaterialFails) {
  with_material = false;
  auto service = make();
  const Value snap = *service->preflight(dir.file("factory.fw").string(), "usb_adfu");
  EXPECT_EQ(snap["job"]["phase"], "failed");
  EXPECT_EQ(snap["job"]["error"], "usb_package_unsupported");
}

}  // namespace

// Preflight, the Bluetooth run and its verification, on ports the test stands in for and a real
// package file and recovery record in a temporary folder.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "firmware_package/package_file.h"
#include "firmware_upgrade/recovery_file.h"
#include "firmware_upgrade/service.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using core::json::Value;
using firmware_upgrade::BleReadBack;
using firmware_upgrade::BleTransfer;
using firmware_upgrade::BleTransferOutcome;
using firmware_upgrade::FirmwareUpgradePorts;
using firmware_upgrade::FirmwareUpgradeService;
using firmware_upgrade::PreflightInspection;

std::unexpected<core::Error> run_test_refusal(const std::string& code) { return std::unexpected(core::Error(code, code)); }

class FirmwareRun : public ::testing::Test {
 public:
  void SetUp() override {
    package = dir.file("factory.fw");
    write_package("factory package bytes");
    payload.assign(1000, 0x42);
  }
  void write_package(const std::string& text) { std::ofstream(package, std::ios::binary | std::ios::trunc) << text; }

  std::shared_ptr<FirmwareUpgradeService> make() {
    FirmwareUpgradePorts ports;
    ports.set_fence = [this](bool on) { fence = on; };
    ports.recorder_running = [] { return true; };
    ports.device_view = [this] { return device; };
    ports.usb_status = [] { return Value{{"supported", false}, {"authorization", "failed"}, {"reason", "usb_unavailable"}}; };
    ports.journal_event = [](std::string_view, Value) {};
    ports.inspect = [this](const std::string& path, bool) -> core::Result<PreflightInspection> {
      ++inspections;
      if (inspect_throws) throw std::runtime_error("boom");
      if (inspect_refusal) return run_test_refusal(*inspect_refusal);
      auto file = firmware_package::read_package_file(path, false);
      if (!file) return std::unexpected(file.error());
      PreflightInspection out;
      out.inspection.report = Value{{"sha256", file->sha256}, {"size_bytes", file->size},
                                    {"role", "factory_flash_container"}, {"preparation_error", nullptr}};
      firmware_package::PreparedPayload prepared;
      prepared.payload_sha256 = "payload-digest";
      prepared.payload_bytes = payload.size();
      prepared.targets = {"mcu"};
      prepared.board_name = board;
      out.inspection.prepared = prepared;
      out.inspection.payload = payload;
      return out;
    };
    ports.run_ble_transfer = [this](BleTransfer& t) { return transfer(t); };
    ports.read_back_version = [this](const BleReadBack& r) -> core::Result<std::string> {
      readbacks.push_back(r);
      return readback;
    };
    if (without_inspect) ports.inspect = nullptr;
    if (without_transfer) ports.run_ble_transfer = nullptr;
    if (without_readback) ports.read_back_version = nullptr;
    return FirmwareUpgradeService::create(dir.path(), firmware_upgrade::release_identity(), std::move(ports));
  }

  // The recorder the default transfer meets: admission, then progress, then the staged image.
  BleTransferOutcome transfer(BleTransfer& t) {
    ++transfers;
    BleTransferOutcome out;
    if (auto admitted = t.admit(recorder_version, t.session_id, 80); !admitted) {
      out.result = std::unexpected(admitted.error());
      return out;
    }
    record_at_first_write = fs::exists(dir.file("firmware-upgrade-recovery.json"));
    out.write_started = true;
    t.progress(t.payload.size() / 2, false);
    if (fail_after_write) {
      out.result = run_test_refusal("firmware_ota_timeout");
      out.bytes = t.payload.size() / 2;
      return out;
    }
    t.progress(t.payload.size(), true);
    out.bytes = t.payload.size();
    out.natural_disconnect = natural_disconnect;
    return out;
  }

  static Value confirmation(const Value& snap) {
    return Value{{"target", "mcu"},
                 {"receiver_profile", "standard_actions"},
                 {"confirmed", true},
                 {"job_id", snap["job"]["id"]},
                 {"device_id", snap["job"]["device_id"]},
                 {"session_id", snap["job"]["session_id"]}};
  }
  static std::string code(const core::Result<Value>& r) { return r ? "ok" : r.error().message; }
  bool record_on_disk() const { return fs::exists(dir.file("firmware-upgrade-recovery.json")); }

  // Preflight and a successful run; the job then awaits verification.
  std::shared_ptr<FirmwareUpgradeService> written(std::string before = "V1.2") {
    recorder_version = std::move(before);
    auto service = make();
    const Value ready = *service->preflight(package.string(), "ble");
    EXPECT_EQ(ready["job"]["phase"], "ready") << ready["job"].dump();
    const Value done = *service->start(confirmation(ready));
    EXPECT_EQ(done["job"]["phase"], "awaiting_verification") << done["job"].dump();
    return service;
  }

  vtest::TempDir dir;
  fs::path package;
  std::vector<uint8_t> payload;
  std::string board = "board-1";
  Value device = Value{{"supported", true}, {"device_connected", true}, {"phase", "ready"}, {"recording", false},
                       {"busy", false},     {"device_id", "AA:01"},     {"session_id", "session-1"}};
  std::optional<std::string> inspect_refusal;
  bool inspect_throws = false;
  int inspections = 0, transfers = 0;
  std::string recorder_version = "V1.2";
  bool fail_after_write = false, natural_disconnect = true, record_at_first_write = false;
  core::Result<std::string> readback = std::string("V1.3.2");
  std::vector<BleReadBack> readbacks;
  std::optional<bool> fence;
  bool without_inspect = false, without_transfer = false, without_readback = false;
};

// A service made without one of its outside ports answers that step with a plain code.
TEST_F(FirmwareRun, AMissingPortAnswersAPlainRefusal) {
  without_inspect = true;
  Value snap = *make()->preflight(package.string(), "ble");
  EXPECT_EQ(snap["job"]["phase"], "failed");
  EXPECT_EQ(snap["job"]["error"], "firmware_package_unavailable");
  without_inspect = false;

  without_transfer = true;
  auto service = make();
  const Value ready = *service->preflight(package.string(), "ble");
  ASSERT_EQ(ready["job"]["phase"], "ready") << ready["job"].dump();
  const auto started = service->start(confirmation(ready));
  const std::string start_code = started ? core::json::member_text((*started)["job"], "error") : started.error().message;
  EXPECT_EQ(start_code, "firmware_upgrade_device_unavailable");
  EXPECT_EQ(transfers, 0);
  without_transfer = false;

  without_readback = true;
  service = written();
  snap = *service->verify(std::nullopt);
  EXPECT_EQ(snap["job"]["phase"], "uncertain");
  EXPECT_EQ(snap["job"]["error"], "firmware_upgrade_device_unavailable");
  EXPECT_TRUE(readbacks.empty());
}

TEST_F(FirmwareRun, PreflightBindsTheJobToTheConnectedRecorderAndProjectsTheRows) {
  auto service = make();
  const Value snap = *service->preflight(package.string(), "ble");
  EXPECT_EQ(snap["job"]["phase"], "ready");
  EXPECT_EQ(snap["job"]["device_id"], "AA:01");
  EXPECT_EQ(snap["job"]["session_id"], "session-1");
  EXPECT_EQ(snap["job"]["total_bytes"], fs::file_size(package));
  EXPECT_EQ(snap["job"]["payload_sha256"], "payload-digest");
  EXPECT_EQ(snap["analysis"]["role"], "factory_flash_container");
  ASSERT_EQ(snap["transports"].size(), 5u);
  const Value& ble = snap["transports"][0];
  EXPECT_EQ(ble["id"], "ble");
  EXPECT_EQ(ble["state"], "available");
  EXPECT_EQ(ble["max_chunk_bytes"], 244);
  EXPECT_TRUE(ble["max_payload_bytes"].is_null());
  EXPECT_EQ(ble["resume_supported"], false);
  EXPECT_EQ(snap["transports"][1]["reason"], "wifi_module_image_not_supplied");
  EXPECT_EQ(snap["transports"][1]["max_payload_bytes"], 999'999);
  EXPECT_EQ(snap["transports"][2]["reason"], "wifi_network_firmware_upload_not_documented");
  EXPECT_EQ(snap["transports"][3]["reason"], "usb_msc_staging_not_implemented");
  EXPECT_EQ(snap["transports"][4]["reason"], "usb_package_unsupported");
  EXPECT_EQ(snap["transports"][4]["implemented"], true);
  EXPECT_EQ(snap["transports"][4]["verified"], false);
}

TEST_F(FirmwareRun, PreflightRefusesOrFailsAsTheInspectionSays) {
  auto service = make();
  EXPECT_EQ(code(service->preflight(package.string(), "wifi")), "usb_platform_unsupported");
  EXPECT_EQ(code(service->preflight(" \t", "ble")), "firmware_inspect_missing");
  EXPECT_EQ(service->revision(), 0u) << "refusals change nothing";
  inspect_refusal = "firmware_package_corrupt";
  Value snap = *service->preflight(package.string(), "ble");
  EXPECT_EQ(snap["job"]["phase"], "failed");
  EXPECT_EQ(snap["job"]["error"], "firmware_package_corrupt");
  EXPECT_TRUE(snap["analysis"].is_null());
  inspect_refusal.reset();
  inspect_throws = true;
  snap = *service->preflight(package.string(), "ble");
  EXPECT_EQ(snap["job"]["error"], "firmware_package_unavailable");
  inspect_throws = false;
  EXPECT_EQ(code(service->preflight(package.string(), "usb_adfu")), "ok");
  EXPECT_EQ(service->job().error, "usb_package_unsupported") << "no USB material from this inspection";
}

TEST_F(FirmwareRun, PackageAndRecorderReasonsBlockTheJob) {
  struct Case {
    const char* what;
    std::function<void(FirmwareRun&)> change;
    const char* blocker;
  };
  const std::vector<Case> cases = {
      {"no board name", [](FirmwareRun& t) { t.board = "  "; }, "ota_board_missing"},
      {"disconnected", [](FirmwareRun& t) { t.device["device_connected"] = false; }, "recorder_not_connected"},
      {"not ready", [](FirmwareRun& t) { t.device["phase"] = "connecting"; }, "recorder_not_ready"},
      {"recording", [](FirmwareRun& t) { t.device["recording"] = true; }, "recorder_busy"},
      {"no recorder service", [](FirmwareRun& t) { t.device["supported"] = false; }, "platform_unsupported"},
  };
  for (const Case& c : cases) {
    FirmwareRun& t = *this;
    t.board = "board-1";
    t.device = Value{{"supported", true}, {"device_connected", true}, {"phase", "ready"}, {"recording", false},
                     {"busy", false},     {"device_id", "AA:01"},     {"session_id", "session-1"}};
    c.change(t);
    auto service = make();
    const Value snap = *service->preflight(package.string(), "ble");
    EXPECT_EQ(snap["job"]["phase"], "blocked") << c.what;
    EXPECT_EQ(snap["job"]["blocker"], c.blocker) << c.what;
    EXPECT_EQ(code(service->start(confirmation(snap))), c.blocker) << c.what;
  }
}

TEST_F(FirmwareRun, ASuccessfulRunWritesTheRecordBeforeTheFirstByteAndAwaitsVerification) {
  auto service = make();
  const Value ready = *service->preflight(package.string(), "ble");
  const Value done = *service->start(confirmation(ready));
  EXPECT_TRUE(record_at_first_write);
  EXPECT_EQ(done["job"]["phase"], "awaiting_verification");
  EXPECT_EQ(done["job"]["transferred_bytes"], payload.size());
  EXPECT_EQ(done["job"]["total_bytes"], payload.size());
  EXPECT_EQ(done["job"]["completion"], "validated_staged");
  EXPECT_EQ(done["job"]["before_version"], "V1.2");
  EXPECT_EQ(done["job"]["battery_percent"], 80);
  EXPECT_EQ(done["job"]["can_cancel"], false);
  EXPECT_EQ(fence, true);
  auto record = firmware_upgrade::read_recovery_record(dir.file("firmware-upgrade-recovery.json"),
                                                       firmware_upgrade::release_identity());
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->phase, "awaiting_verification");
  EXPECT_EQ((*record)->receiver_validated, true);
  for (const char* action : {"preflight", "reset", "cancel"}) {
    const auto r = std::string(action) == "preflight" ? service->preflight(package.string(), "ble")
                   : std::string(action) == "reset"   ? service->reset()
                                                      : service->cancel();
    EXPECT_EQ(code(r), "firmware_upgrade_verification_required") << action;
  }
}

TEST_F(FirmwareRun, StartRefusesAnyConfirmationThatIsIncompleteOrStale) {
  auto service = make();
  const Value ready = *service->preflight(package.string(), "ble");
  struct Case {
    const char* member;
    Value value;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"target", nullptr, "firmware_upgrade_target_required"},
      {"target", "dsp", "firmware_upgrade_target_required"},
      {"receiver_profile", "v1_3_2", "firmware_upgrade_receiver_profile_required"},
      {"receiver_profile", "Standard_actions", "firmware_upgrade_receiver_profile_required"},
      {"confirmed", "true", "firmware_upgrade_confirmation_required"},
      {"transport", "usb_adfu", "firmware_upgrade_confirmation_stale"},
      {"job_id", "another", "firmware_upgrade_confirmation_stale"},
      {"session_id", "session-0", "firmware_upgrade_confirmation_stale"},
      {"device_id", nullptr, "firmware_upgrade_confirmation_stale"},
      {"target", "wifi_module", "package_target_unsupported"},
  };
  for (const Case& c : cases) {
    Value body = confirmation(ready);
    if (c.value.is_null()) {
      body.erase(c.member);
    } else {
      body[c.member] = c.value;
    }
    EXPECT_EQ(code(service->start(body)), c.code) << c.member << "=" << c.value.dump();
  }
  EXPECT_EQ(transfers, 0);
  EXPECT_EQ(service->job().phase, "ready");
  EXPECT_NE(fence, true);
}

TEST_F(FirmwareRun, AReconnectedRecorderMakesTheEarlierConfirmationStale) {
  auto service = make();
  const Value ready = *service->preflight(package.string(), "ble");
  const uint64_t before = ready["revision"];
  device["session_id"] = "session-2";
  const Value again = *service->snapshot();
  EXPECT_NE(again["job"]["id"], ready["job"]["id"]);
  EXPECT_EQ(again["revision"], before + 1);
  EXPECT_EQ(code(service->start(confirmation(ready))), "firmware_upgrade_confirmation_stale");
  EXPECT_EQ((*service->start(confirmation(again)))["job"]["phase"], "awaiting_verification");
}

TEST_F(FirmwareRun, FailuresBeforeTheFirstWriteEndFailedWithTheFenceDownAndNoRecord) {
  {
    auto service = make();
    const Value ready = *service->preflight(package.string(), "ble");
    write_package("factory package byteZ");  // same size, other content
    const Value snap = *service->start(confirmation(ready));
    EXPECT_EQ(snap["job"]["phase"], "failed");
    EXPECT_EQ(snap["job"]["error"], "firmware_package_changed");
    EXPECT_EQ(transfers, 0) << "no byte written";
    EXPECT_EQ(fence, false);
  }
  {
    recorder_version = "V1.1";
    auto service = make();
    const Value ready = *service->preflight(package.string(), "ble");
    const Value snap = *service->start(confirmation(ready));
    EXPECT_EQ(snap["job"]["phase"], "failed");
    EXPECT_EQ(snap["job"]["error"], "firmware_receiver_profile_mismatch");
    EXPECT_EQ(snap["job"]["write_started"], false);
    EXPECT_FALSE(record_on_disk());
    EXPECT_EQ(fence, false);
  }
}

TEST_F(FirmwareRun, AFailureAfterTheFirstWriteStaysUncertainAcrossARestartUntilVerified) {
  fail_after_write = true;
  {
    auto service = make();
    const Value ready = *service->preflight(package.string(), "ble");
    const Value snap = *service->start(confirmation(ready));
    EXPECT_EQ(snap["job"]["phase"], "uncertain");
    EXPECT_EQ(snap["job"]["error"], "firmware_ota_timeout");
    EXPECT_EQ(snap["job"]["transferred_bytes"], payload.size() / 2);
    EXPECT_TRUE(record_on_disk());
    EXPECT_EQ(fence, true);
  }
  fence.reset();
  auto restarted = make();
  EXPECT_EQ(fence, true);
  EXPECT_EQ(restarted->job().phase, "uncertain");
  const Value verified = *restarted->verify(std::nullopt);
  ASSERT_EQ(readbacks.size(), 1u);
  EXPECT_EQ(readbacks[0].device_id, "AA:01");
  EXPECT_EQ(readbacks[0].session_id, "session-1");
  EXPECT_EQ(readbacks[0].target, "mcu");
  EXPECT_EQ(verified["job"]["phase"], "succeeded");
  EXPECT_EQ(verified["job"]["verification"], "target_verified");
  EXPECT_FALSE(record_on_disk()) << "archived";
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("firmware-upgrade-history")), fs::directory_iterator{}), 1);
  EXPECT_EQ(fence, false);
}

TEST_F(FirmwareRun, VerificationDecidesFromTheVersionBeforeAndAfter) {
  struct Case {
    const char* before;
    const char* after;
    bool natural_disconnect;
    const char* phase;
    const char* verification;
    Value error;
  };
  const std::vector<Case> cases = {
      {"V1.2", "V1.3.2", true, "succeeded", "target_verified", nullptr},
      {"V1.3.2", "V1.3.2", true, "recovered_unverified", "operational_recovery", nullptr},
      {"V1.3.2", "V1.3.2", false, "uncertain", "same_version", nullptr},
      {"V1.2", "V1.2", true, "uncertain", "same_version", nullptr},
      {"V1.2", "V1.4", true, "uncertain", "target_mismatch", "firmware_version_mismatch"},
  };
  for (const Case& c : cases) {
    natural_disconnect = c.natural_disconnect;
    fence.reset();
    auto service = written(c.before);
    readback = std::string(c.after);
    const Value snap = *service->verify(std::nullopt);
    const std::string what = std::string(c.before) + "->" + c.after;
    EXPECT_EQ(snap["job"]["phase"], c.phase) << what;
    EXPECT_EQ(snap["job"]["verification"], c.verification) << what;
    EXPECT_EQ(snap["job"]["error"], c.error) << what;
    EXPECT_EQ(snap["job"]["verified_version"], c.after) << what;
    const bool proven = std::string(c.phase) != "uncertain";
    EXPECT_EQ(record_on_disk(), !proven) << what;
    EXPECT_EQ(fence, !proven) << what;
    if (!proven) {
      EXPECT_TRUE(firmware_upgrade::remove_recovery_record(dir.file("firmware-upgrade-recovery.json")));
      fs::remove_all(dir.file("firmware-upgrade-history"));
    }
  }
}

TEST_F(FirmwareRun, AnUnknownVersionBeforeLeavesTheTargetUnproven) {
  fail_after_write = true;
  {
    auto service = make();
    (void)service->start(confirmation(*service->preflight(package.string(), "ble")));
  }
  // A record whose job lost its version before: the restored job knows nothing to compare with.
  auto record = firmware_upgrade::read_recovery_record(dir.file("firmware-upgrade-recovery.json"),
                                                       firmware_upgrade::release_identity());
  ASSERT_TRUE(record && *record);
  (*record)->before_version.reset();
  ASSERT_TRUE(firmware_upgrade::write_recovery_record(dir.file("firmware-upgrade-recovery.json"), **record));
  auto service = make();
  const Value snap = *service->verify(std::nullopt);
  EXPECT_EQ(snap["job"]["phase"], "uncertain");
  EXPECT_EQ(snap["job"]["verification"], "target_mismatch");
  EXPECT_EQ(snap["job"]["error"], "firmware_version_unproven");
}

TEST_F(FirmwareRun, AFailedReconnectionLeavesTheJobUncertainAndVerifyMayBeRepeated) {
  auto service = make();
  EXPECT_EQ(code(service->verify(std::nullopt)), "firmware_upgrade_verification_not_required");
  (void)service->preflight(package.string(), "ble");
  EXPECT_EQ(code(service->verify(std::nullopt)), "firmware_upgrade_verification_not_required") << "a ready job";
  service = written();
  readback = run_test_refusal("firmware_fresh_session_required");
  Value snap = *service->verify(std::string("1234"));
  EXPECT_EQ(snap["job"]["phase"], "uncertain");
  EXPECT_EQ(snap["job"]["verification"], "failed");
  EXPECT_EQ(snap["job"]["error"], "firmware_fresh_session_required");
  EXPECT_EQ(readbacks.back().binding_key, "1234");
  EXPECT_EQ(fence, true);
  readback = std::string("V1.3.2");
  snap = *service->verify(std::nullopt);
  EXPECT_EQ(snap["job"]["phase"], "succeeded");
}

TEST_F(FirmwareRun, ReceiverProfiles) {
  for (const char* word : {"standard_actions", "v1_3_2", "legacy_no_marker"})
    EXPECT_EQ(firmware_upgrade::parse_receiver_profile(word).value_or(""), word);
  for (const char* word : {"", "STANDARD_ACTIONS", " v1_3_2", "legacy_no_marker "})
    EXPECT_EQ(firmware_upgrade::parse_receiver_profile(word).error().message,
              "firmware_upgrade_receiver_profile_required");
}

}  // namespace

// The Bluetooth upgrade end to end: the service's start and verify over the recorder's real link
// code, the in-process bridge and the recorder simulator with its over-the-air receiver.
#include "firmware_upgrade/ble_upgrade.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "../../external_recorder/transport/tests/fake_bridge_support.h"
#include "core/digest.h"
#include "firmware_package/package_file.h"
#include "firmware_upgrade/device_view.h"
#include "firmware_upgrade/recovery_file.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace tr = external_recorder::transport;
using core::json::Value;
using firmware_upgrade::FirmwareUpgradeService;

// Wires a FirmwareUpgradeService to a simulated recorder, so that preflight, start and verify run
// over the link code without hardware. The fixture connects a link first; make() then builds the
// ports over that link, the recorder service and the test clock, and start() runs preflight before
// it installs the over-the-air receiver and writes. The tests compare places that must agree: the
// job snapshot, the recovery record on disk, and the recorder service's fence and live state.
// `link` and `scan` are shared with the transfer and verification code and are reached under
// `link_mu`.
class BleUpgrade : public ::testing::Test {
 public:
  void SetUp() override {
    tr::test::use_test_bridge_state();
    vtest::RecorderSimulatorSetup setup;
    // The job reports this as `before_version`; the successful verification later reads V1.3.2
    // against it.
    setup.firmware = "V1.2";
    setup.wifi_state = "0";  // the hotspot is off
    recorder = std::make_unique<vtest::RecorderSimulator>(setup);
    bridge = std::make_shared<tr::test::FakeBridge>(*recorder);
    bridge->candidates = {{"AA:01", "KVB-100", -70}};
    bridge->clock = &clock;
    tr::install_bridge_wire(bridge);
    recorder_service = external_recorder::RecorderService::create({});
    // Has to come last of the wiring: connecting needs the installed wire, and the result is
    // published to `recorder_service`.
    connect_as_the_user_did();
    payload.resize(5000);
    // The pattern repeats only every 256 bytes (i = 37 gives 259, stored as 3), so neighbouring
    // bytes differ and a lost or swapped byte shows when the received image is compared.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    // These bytes are not what is sent. The inspect port takes the digest and size of the package
    // from this file and the image from `payload`.
    std::ofstream(dir.file("factory.fw"), std::ios::binary) << "factory";
  }
  void TearDown() override {
    {
      // The link is dropped while the wire is still installed, and the inner scope frees the mutex
      // before the wire goes.
      std::lock_guard lock(link_mu);
      link.reset();
    }
    tr::install_bridge_wire(nullptr);
    bridge.reset();
  }

  void connect_as_the_user_did() {
    std::lock_guard lock(link_mu);
    ASSERT_TRUE(tr::start_scan(scan, clock));
    ASSERT_TRUE(tr::read_scan_candidates(scan, clock));
    (void)tr::stop_scan(scan, clock);
    auto connected = tr::connect(scan, "AA:01", clock);
    ASSERT_TRUE(connected) << connected.error().message;
    link = std::move(*connected);
    // The live state must carry the link's own session id: the device view passes it to the job,
    // and start sends it back in its request.
    const std::string session = link->session_id;
    recorder_service->update_and_publish([&](Value& live) {
      live["phase"] = "ready";
      live["session_id"] = session;
      live["device"] = Value{{"id", "AA:01"}, {"name", "KVB-100"}};
      live["recording"] = false;
    });
  }

  // The ports capture the fixture, so a service must not outlive the test that made it. The USB
  // ports stay empty, since these tests only use the "ble" transport.
  std::shared_ptr<FirmwareUpgradeService> make() {
    firmware_upgrade::FirmwareUpgradePorts ports;
    ports.set_fence = [this](bool on) {
      on ? recorder_service->raise_firmware_fence() : recorder_service->lower_firmware_fence();
    };
    ports.device_view = [this] { return firmware_upgrade::firmware_device_view(*recorder_service); };
    ports.recorder_running = [] { return true; };
    // The return type is spelled out because the lambda leaves in two ways, with the error TRY
    // passes on or with the finished inspection.
    ports.inspect = [this](const std::string& path, bool) -> core::Result<firmware_upgrade::PreflightInspection> {
      auto file = TRY(firmware_package::read_package_file(path, false));
      firmware_upgrade::PreflightInspection out;
      out.inspection.report = Value{{"sha256", file.sha256}, {"size_bytes", file.size}, {"role", "factory_flash_container"}};
      firmware_package::PreparedPayload prepared;
      // Digest and size are computed from `payload` so that the prepared description and the bytes
      // handed over below always match.
      prepared.payload_sha256 = core::sha256_hex(payload);
      prepared.payload_bytes = payload.size();
      prepared.targets = {"mcu"};
      prepared.board_name = "board-1";
      out.inspection.prepared = prepared;
      out.inspection.payload = payload;
      return out;
    };
    const firmware_upgrade::RecorderReach reach{
        recorder_service,
        [this](const firmware_upgrade::LinkSlotWork& work) {
          // The work runs with `link_mu` held and gets the slot itself, so it can replace or empty
          // the link. A test must therefore not hold `link_mu` while it calls start or verify: the
          // mutex is not recursive.
          std::lock_guard lock(link_mu);
          work(link, scan);
        },
        &clock};
    // `reach` is captured by value because it is a local of make(), while the ports live as long
    // as the service.
    ports.run_ble_transfer = [reach](firmware_upgrade::BleTransfer& t) { return firmware_upgrade::run_ble_transfer(reach, t); };
    ports.read_back_version = [reach](const firmware_upgrade::BleReadBack& r) {
      return firmware_upgrade::read_back_version(reach, r);
    };
    return FirmwareUpgradeService::create(dir.path(), firmware_upgrade::release_identity(), std::move(ports));
  }

  // Preflight runs first because the job, device and session ids in the request are copied from
  // its snapshot. A refused start is reported as a test failure and answers a null value, so the
  // caller's own checks still run.
  Value start(FirmwareUpgradeService& service, vtest::OtaRecorderSetup ota_setup) {
    const Value ready = *service.preflight(dir.file("factory.fw").string(), "ble");
    EXPECT_EQ(ready["job"]["phase"], "ready") << ready["job"].dump();
    // Kept in the fixture because the bridge gets only a raw pointer, and the tests read the
    // received bytes after the transfer is over.
    ota = std::make_unique<vtest::SimulatedOtaRecorder>(std::move(ota_setup), payload.size());
    bridge->ota = ota.get();
    auto started = service.start(Value{{"target", "mcu"},
                                       {"receiver_profile", "standard_actions"},
                                       {"confirmed", true},
                                       {"job_id", ready["job"]["id"]},
                                       {"device_id", ready["job"]["device_id"]},
                                       {"session_id", ready["job"]["session_id"]}});
    EXPECT_TRUE(started) << started.error().message;
    return started ? *started : Value();
  }
  // One range over the whole payload, {0, 5000} here, so the receiver asks for the image in one
  // piece.
  vtest::OtaRecorderSetup whole_image() const {
    vtest::OtaRecorderSetup s;
    s.ranges = {{0, static_cast<uint32_t>(payload.size())}};
    return s;
  }
  // Looks at the disk and not at the service, because the file is what a restarted process would
  // find.
  bool record_on_disk() const { return fs::exists(dir.file("firmware-upgrade-recovery.json")); }

  vtest::TempDir dir;
  tr::test::FastClock clock;
  std::unique_ptr<vtest::RecorderSimulator> recorder;
  std::shared_ptr<tr::test::FakeBridge> bridge;
  std::unique_ptr<vtest::SimulatedOtaRecorder> ota;
  std::shared_ptr<external_recorder::RecorderService> recorder_service;
  std::mutex link_mu;
  tr::ScanState scan;
  std::unique_ptr<tr::RecorderLink> link;
  std::vector<uint8_t> payload;
};

// The view copies the live state: a recorder whose link was lost is still the known device (not
// ready, not unconnected), and a known reading keeps its form.
TEST_F(BleUpgrade, TheDeviceViewCopiesTheLiveStateAsItStands) {
  recorder_service->update_and_publish([](Value& live) {
    // One reading is known and numeric, the other carries a value but is marked unknown. The view
    // must pass 412 on as a number and turn "1.0" into null.
    live["device_info"] = Value{{"firmware", Value{{"state", "known"}, {"value", 412}}},
                                {"wifi_firmware", Value{{"state", "unknown"}, {"value", "1.0"}}}};
  });
  recorder_service->publish_disconnected(std::nullopt);
  const Value view = firmware_upgrade::firmware_device_view(*recorder_service);
  EXPECT_EQ(view["device_connected"], true) << view.dump();
  EXPECT_EQ(view["device_id"], "AA:01");
  EXPECT_EQ(view["device_name"], "KVB-100");
  EXPECT_TRUE(view["session_id"].is_null());
  EXPECT_EQ(view["firmware_version"], 412);
  EXPECT_TRUE(view["wifi_firmware_version"].is_null());
  EXPECT_TRUE(firmware_upgrade::no_recorder_device_view()["busy"].is_null());
  auto service = make();
  // The package is acceptable here, so the blocker can only come from the recorder's lost session.
  const Value job = (*service->preflight(dir.file("factory.fw").string(), "ble"))["job"];
  EXPECT_EQ(job["blocker"], "recorder_not_ready") << job.dump();
}

TEST_F(BleUpgrade, TheRecorderTakesEveryByteLeavesAndComesBackWithTheNewFirmware) {
  auto service = make();
  const Value done = start(*service, whole_image());
  EXPECT_EQ(ota->received(), payload);
  EXPECT_TRUE(ota->problems().empty());
  EXPECT_EQ(done["job"]["phase"], "awaiting_verification") << done["job"].dump();
  EXPECT_EQ(done["job"]["transferred_bytes"], payload.size());
  EXPECT_EQ(done["job"]["natural_disconnect"], true);
  EXPECT_EQ(done["job"]["before_version"], "V1.2");
  EXPECT_EQ(done["job"]["battery_percent"], 87);
  EXPECT_TRUE(record_on_disk());
  EXPECT_TRUE(recorder_service->firmware_fence_raised());
  EXPECT_EQ(recorder_service->live_state_copy()["phase"], "disconnected") << "the recorder left to install";
  // The slot is free while the fence is up, so the refusal of begin_operation below comes from the
  // fence and not from a running operation.
  EXPECT_FALSE(recorder_service->operation_running()) << "the slot is free again";
  {
    // The scope ends before verify, which needs the same mutex to reach the link.
    std::lock_guard lock(link_mu);
    EXPECT_EQ(link, nullptr);
  }
  // Other recorder work stays away while the outcome is unproven.
  EXPECT_FALSE(recorder_service->begin_operation());

  // Scripted only after the transfer, so that the version read before the write is still V1.2.
  recorder->script("TRLM_BLE&FW", {"TRLM_DEV&FW&V1.3.2"});
  const Value verified = *service->verify(std::nullopt);
  EXPECT_EQ(verified["job"]["phase"], "succeeded") << verified["job"].dump();
  EXPECT_EQ(verified["job"]["verification"], "target_verified");
  EXPECT_EQ(verified["job"]["verified_version"], "V1.3.2");
  // Record and fence go together once the version is proven; either one left behind would keep the
  // job unsettled.
  EXPECT_FALSE(record_on_disk());
  EXPECT_FALSE(recorder_service->firmware_fence_raised());
  EXPECT_EQ(recorder_service->live_state_copy()["phase"], "disconnected") << "the verification's session ends too";
}

TEST_F(BleUpgrade, ARecorderThatRefusesTheImageAfterTheFirstWriteLeavesTheJobUncertain) {
  auto service = make();
  vtest::OtaRecorderSetup refusing = whole_image();
  // The receiver still asks for the whole image and only its final result is a refusal, so bytes
  // have been written by then.
  refusing.result = 0;
  const Value done = start(*service, refusing);
  // "uncertain" and not "failed": after the first write nobody can tell what the recorder holds,
  // so the record and the fence stay.
  EXPECT_EQ(done["job"]["phase"], "uncertain") << done["job"].dump();
  EXPECT_EQ(done["job"]["write_started"], true);
  EXPECT_TRUE(done["job"]["error"].is_string());
  EXPECT_TRUE(record_on_disk());
  EXPECT_TRUE(recorder_service->firmware_fence_raised());
  EXPECT_EQ(recorder_service->live_state_copy()["phase"], "disconnected");
}

TEST_F(BleUpgrade, ALowBatteryStopsTheRunBeforeAnyWrite) {
  // At 29 percent admission refuses, while the unscripted 87 of the successful run passes.
  // Admission comes before the first write, which is why the job may end as "failed" with no
  // record and no fence.
  recorder->script("TRLM_BLE&BAT", {"TRLM_DEV&BAT&29"});
  auto service = make();
  const Value done = start(*service, whole_image());
  EXPECT_EQ(done["job"]["phase"], "failed");
  EXPECT_EQ(done["job"]["error"], "firmware_battery_low");
  EXPECT_EQ(ota->data_frames(), 0u);
  EXPECT_FALSE(record_on_disk());
  EXPECT_FALSE(recorder_service->firmware_fence_raised());
  EXPECT_EQ(recorder_service->live_state_copy()["phase"], "ready") << "an unwritten recorder keeps its session";
}

TEST_F(BleUpgrade, VerificationRefusesAnUnusableKeyBeforeAuthenticating) {
  auto service = make();
  (void)start(*service, whole_image());
  // A 17-character text, an empty one, a reserved word and one with a non-ASCII letter. All go to
  // the same job: the first finds it awaiting verification, the later ones find it "uncertain", so
  // a failed verification can be repeated.
  for (const char* key : {"12345678901234567", "", "RESET", "cl\xc3\xa9"}) {
    // Marks where this attempt's traffic begins, so that commands from the transfer or an earlier
    // key are not searched.
    const size_t written_before = recorder->written().size();
    const Value snap = *service->verify(std::string(key));
    EXPECT_EQ(snap["job"]["phase"], "uncertain") << key;
    EXPECT_EQ(snap["job"]["verification"], "failed") << key;
    EXPECT_EQ(snap["job"]["error"], "firmware_binding_key_invalid") << key;
    const auto written = recorder->written();
    for (size_t i = written_before; i < written.size(); ++i)
      EXPECT_EQ(written[i].find("TRLM_BLE&SK"), std::string::npos) << "no key sent: " << written[i];
  }
  EXPECT_TRUE(record_on_disk());
  EXPECT_TRUE(recorder_service->firmware_fence_raised());
}

TEST_F(BleUpgrade, ARecorderThatDoesNotComeBackIsNotFoundWithinEightSeconds) {
  auto service = make();
  (void)start(*service, whole_image());
  // Another recorder is still in range, so the scan does find something but must not accept a
  // device with a different id.
  bridge->candidates = {{"BB:02", "KVB-200", -60}};
  const auto began = clock.mono_now();
  const Value snap = *service->verify(std::nullopt);
  EXPECT_EQ(snap["job"]["phase"], "uncertain");
  EXPECT_EQ(snap["job"]["error"], "firmware_same_device_not_found");
  // Measured on the test clock. The lower bound shows that the scan used its full limit and did
  // not give up at the first foreign device.
  EXPECT_GE(clock.mono_now() - began, firmware_upgrade::kSameDeviceScanLimit);
  EXPECT_EQ(recorder_service->live_state_copy()["error"], "firmware_same_device_not_found");
}

}  // namespace

// The upgrade service's USB path end to end: preflight, authorisation, the confirmed start that
// writes through the USB library to the simulated recorder, the verification from the evidence,
// and what a crash at a step of the write leaves for the next start.
#include <gtest/gtest.h>

#include <fstream>

#include "firmware_package/package_file.h"
#include "firmware_upgrade/recovery_file.h"
#include "firmware_upgrade/service.h"
#include "firmware_usb/usb_channel.h"
#include "firmware_usb/usb_library.h"
#include "flash_recorder.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using core::json::Value;
using firmware_upgrade::FirmwareUpgradeService;

// Runs the real service and USB channel against the fake library, with a simulated recorder behind
// it. SetUp derives the expected digests from that recorder, make wires the service's ports to
// fixture state, and ready plus start_body bring a job up to the confirmed start. The ports
// capture the fixture's address, so a service must not outlive the test that made it.
class UsbUpgradeService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(firmware_usb::bind_usb_library(USB_FAKE_LIBRARY));
    ql_usb_fake_reset();
    recorder.attach();
    // The temporary stream closes at the end of the statement, so all 17 bytes are in the file
    // before the next line hashes it.
    std::ofstream(dir.file("factory.fw"), std::ios::binary) << "a factory package";
    package_sha256 = firmware_package::read_package_file(dir.file("factory.fw").string(), false)->sha256;
    // Taken from the recorder itself, so the device matches the identity until a test changes it.
    const auto digests = recorder.digests();
    identity.factory_source_sha256 = package_sha256;
    identity.app_sha256 = digests.app_sha256;
    identity.loader_sha256 = digests.loader_sha256;
    identity.boot_sha256 = digests.boot_sha256;
    identity.layout_sha256 = digests.layout_sha256;
    identity.mask = 0x5A;
  }
  void TearDown() override {
    // The library stays loaded between tests, so its handler is removed before the recorder member
    // is destroyed.
    ql_usb_fake_set_io_handler(nullptr, nullptr);
    ql_usb_fake_reset();
  }

  // Builds a service on the given data folder. A second call with another folder plays a restart:
  // the new service learns about the earlier run from what lies in that folder.
  std::shared_ptr<FirmwareUpgradeService> make(const fs::path& data_dir) {
    firmware_upgrade::FirmwareUpgradePorts ports;
    ports.set_fence = [this](bool on) { fence = on; };
    ports.recorder_running = [] { return true; };
    ports.device_view = [] { return Value{{"supported", true}, {"recording", false}, {"busy", false}}; };
    ports.usb_status = [] { return firmware_usb::usb_status(); };
    ports.usb_call = [](std::string_view command, const Value& args) { return firmware_usb::usb_call(command, args); };
    ports.journal_event = [this](std::string_view event, Value fields) { journal.emplace_back(std::string(event), fields); };
    ports.claim_recorder = []() -> core::Result<std::shared_ptr<void>> { return std::make_shared<int>(0); };
    // Reads the flag at each poll, so a test can cancel after the authorisation and before the
    // start.
    ports.operation_cancelled = [this](const std::shared_ptr<void>&) { return cancelled; };
    // Takes the place of package parsing, since the text in factory.fw is no real package. The
    // report and the USB material are tied to the file through package_sha256, and 17 is the
    // length of that text.
    ports.inspect = [this](const std::string&, bool) -> core::Result<firmware_upgrade::PreflightInspection> {
      firmware_upgrade::PreflightInspection out;
      out.inspection.report = Value{{"sha256", package_sha256}, {"size_bytes", 17}, {"role", "factory_flash_container"}};
      out.usb = recorder.material();
      out.usb->source_sha256 = package_sha256;
      return out;
    };
    // Nothing in these tests advances this clock, so a slow machine cannot run out a deadline
    // measured on it.
    ports.clock = &clock;
    return FirmwareUpgradeService::create(data_dir, identity, std::move(ports));
  }

  // Preflight, select the recorder, authorise: a job ready to start.
  Value ready(FirmwareUpgradeService& service) {
    EXPECT_TRUE(service.preflight(dir.file("factory.fw").string(), "usb_adfu"));
    const std::string device = firmware_usb::usb_status()["devices"][0]["id"].get<std::string>();
    EXPECT_TRUE(service.select_usb_device(device));
    const Value snap = *service.usb_authorize();
    EXPECT_EQ(snap["job"]["phase"], "ready") << snap.dump();
    return snap;
  }
  // The ids come from the snapshot, so the body confirms one particular job, device and session.
  // Tests spoil a single field of it to provoke a refusal.
  static Value start_body(const Value& snap) {
    return Value{{"target", "mcu"},
                 {"receiver_profile", "usb_app_only"},
                 {"transport", "usb_adfu"},
                 {"confirmed", true},
                 {"usb_idle_confirmed", true},
                 {"usb_power_confirmed", true},
                 {"job_id", snap["job"]["id"]},
                 {"device_id", snap["job"]["device_id"]},
                 {"session_id", snap["job"]["session_id"]}};
  }
  size_t journaled(std::string_view event) const {
    return static_cast<size_t>(std::count_if(journal.begin(), journal.end(), [&](const auto& e) { return e.first == event; }));
  }

  vtest::TempDir dir;
  usb_flash_test::FlashRecorder recorder;
  core::ManualClock clock;
  firmware_upgrade::FirmwareIdentity identity;
  std::string package_sha256;
  // Empty until the service calls set_fence, which keeps "not touched" apart from "switched off".
  std::optional<bool> fence;
  bool cancelled = false;
  std::vector<std::pair<std::string, Value>> journal;
};

TEST_F(UsbUpgradeService, AConfirmedStartWritesTheRecorderAndVerifyProvesIt) {
  auto service = make(dir.path());
  const Value snap = ready(*service);
  Value body = start_body(snap);
  body["usb_power_confirmed"] = "true";
  EXPECT_EQ(service->start(body).error().message, "usb_power_confirmation_required") << "only the JSON value true";
  body = start_body(snap);
  body.erase("device_id");
  EXPECT_EQ(service->start(body).error().message, "firmware_upgrade_confirmation_stale");
  // Neither refusal used up the job, which is why the same snapshot can still start it below.
  EXPECT_EQ(service->job().phase, "ready");

  const Value done = *service->start(start_body(snap));
  EXPECT_EQ(done["job"]["phase"], "awaiting_verification") << done["job"].dump();
  EXPECT_EQ(done["job"]["completion"], "usb_image_readback");
  EXPECT_EQ(done["job"]["verified_sectors"], 322);
  EXPECT_EQ(done["job"]["transferred_bytes"], 1'316'864);
  // A finished write does not lift the fence; the successful verify further down does.
  EXPECT_EQ(fence, true);
  const auto record = firmware_upgrade::read_recovery_record(dir.file("firmware-upgrade-recovery.json"), identity);
  // The outer test is that the file could be read, the inner one that it held a record.
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->phase, "awaiting_verification");
  EXPECT_TRUE((*record)->usb_mutation_proof->array_intent);
  EXPECT_EQ(journaled("firmware_usb_terminal"), 1u);
  // Of 322 sectors, 20 are multiples of 16 (16 to 320), so at least ten of the 30 events have to
  // come from step changes.
  EXPECT_GE(journaled("firmware_usb_progress"), 30u) << "every step change and every 16th sector";
  // The evidence folder bears the job's id, and the run takes its job_id from that last path
  // component.
  const fs::path evidence = dir.path() / "firmware-usb-evidence" / snap["job"]["id"].get<std::string>();
  EXPECT_TRUE(fs::exists(evidence / "flash-verified.json"));

  const Value verified = *service->verify(std::nullopt);
  EXPECT_EQ(verified["job"]["phase"], "succeeded") << verified["job"].dump();
  EXPECT_EQ(verified["job"]["verification"], "usb_readback_verified");
  EXPECT_EQ(fence, false);
  EXPECT_FALSE(fs::exists(dir.file("firmware-upgrade-recovery.json"))) << "archived";
  EXPECT_EQ(journaled("firmware_usb_verification"), 1u);
  EXPECT_EQ(service->verify(std::nullopt).error().message, "firmware_upgrade_verification_not_required");
}

TEST_F(UsbUpgradeService, ACancelBeforeTheFirstStepLeavesTheRecorderUnwritten) {
  auto service = make(dir.path());
  const Value snap = ready(*service);
  // Set after ready, so the authorisation completes and the start is what meets the cancel.
  cancelled = true;
  const Value done = *service->start(start_body(snap));
  // The library is closed and cancelled even so; while it still holds the recorder, the job waits
  // for its release with the recorder operation kept.
  EXPECT_EQ(done["job"]["phase"], "failed");
  EXPECT_EQ(done["job"]["error"], "usb_release_required");
  EXPECT_EQ(done["job"]["usb_phase"], "waiting_release");
  EXPECT_FALSE(recorder.rom_command_seen);
  EXPECT_FALSE(fs::exists(dir.file("firmware-upgrade-recovery.json")));
}

TEST_F(UsbUpgradeService, AFlashIdMismatchStopsBeforeEraseAndGivesTheRecorderBack) {
  auto service = make(dir.path());
  // Changed after SetUp took the digests, so those stay as they were and the id comparison in the
  // inspecting step is what ends the run.
  recorder.flash_id = 0x1840EF;
  const Value done = *service->start(start_body(ready(*service)));
  EXPECT_EQ(done["job"]["phase"], "uncertain") << "the record was written at the first step";
  EXPECT_EQ(done["job"]["error"], "usb_layout_mismatch");
  // The flag turns true just before the first erase is recorded. While it is false,
  // run_usb_upgrade may still send a recorder whose loader is running back to its application.
  EXPECT_EQ(done["job"]["array_mutation_started"], false);
  EXPECT_EQ(recorder.erases, 0);
  EXPECT_EQ(fence, true);
}

// A crash leaves only the recovery record as it was at that moment; the next start must take it
// as unproven and let only a verification that proves the outcome lift the fence.
TEST_F(UsbUpgradeService, ARunKilledAtAStepComesBackUncertainWithTheFenceOn) {
  // A simulated kill at the count-th arrival of one loader command, with the result verify must
  // give after the restart.
  struct Crash {
    const char* opcode;
    int count;
    const char* after_verify;  // the phase verify leaves, or the refusal code
  };
  // `is` goes out before the backup and the first erase, so verify can settle that case without
  // claiming an upgrade. The tenth `es` arrives with nine sectors verified and is refused just
  // like the first.
  const Crash crashes[] = {{"is", 1, "recovered_unverified"},
                           {"es", 1, "usb_recovery_required"},  // the record says the array write began before the erase went out
                           {"es", 10, "usb_recovery_required"},
                           {"af", 1, "succeeded"}};
  auto service = make(dir.path());
  std::map<std::string, int> seen;
  std::string stored_phase[std::size(crashes)];
  // Runs while start is still working, so each copy catches the recovery record as it stands when
  // that command reaches the recorder. The first arrival counts as 1, because a new map entry
  // starts at zero.
  recorder.on_loader_command = [&](const std::string& op) {
    const int n = ++seen[op];
    for (size_t i = 0; i < std::size(crashes); ++i)
      if (op == crashes[i].opcode && n == crashes[i].count) {
        const fs::path copy = dir.path() / ("crash-" + std::to_string(i));
        fs::create_directories(copy);
        fs::copy_file(dir.file("firmware-upgrade-recovery.json"), copy / "firmware-upgrade-recovery.json");
        std::ifstream in(copy / "firmware-upgrade-recovery.json");
        stored_phase[i] = Value::parse(in, nullptr, false)["job"]["phase"].get<std::string>();
        // A link, not a copy: the restarted service sees whatever the run went on to write, while
        // the record beside it stays frozen at the crash.
        fs::create_symlink(dir.path() / "firmware-usb-evidence", copy / "firmware-usb-evidence");
      }
  };
  ASSERT_TRUE(service->start(start_body(ready(*service))));
  // The hook holds references to locals of this test, and commands sent during the verifications
  // below must not trigger more copies.
  recorder.on_loader_command = nullptr;
  // The record holds the job as it was at each step, in the phase the run was in (the restart
  // still reads it as uncertain).
  EXPECT_EQ(stored_phase[0], "transferring");
  EXPECT_EQ(stored_phase[2], "transferring");
  EXPECT_EQ(stored_phase[3], "finalizing");

  for (size_t i = 0; i < std::size(crashes); ++i) {
    SCOPED_TRACE(crashes[i].opcode + std::to_string(crashes[i].count));
    ql_usb_fake_reset();  // a new process: the library knows nothing, the recorder is back on the bus
    ql_usb_fake_set_bus(Value::array({usb_flash_test::bus_device(2000 + i, false, true)}).dump().c_str());
    // Cleared so that the check for true below can only be met by the restarted service, not by a
    // value left from the pass before.
    fence.reset();
    auto restarted = make(dir.path() / ("crash-" + std::to_string(i)));
    EXPECT_EQ(restarted->job().phase, "uncertain");
    EXPECT_EQ(fence, true);
    EXPECT_EQ(restarted->start(start_body(*restarted->snapshot())).error().message, "firmware_upgrade_verification_required");
    const auto verified = restarted->verify(std::nullopt);
    // Folds both kinds of result into one string: the phase on success, the refusal code on
    // failure.
    const std::string outcome = verified ? (*verified)["job"]["phase"].get<std::string>() : verified.error().message;
    EXPECT_EQ(outcome, crashes[i].after_verify);
    const bool proven = outcome == "succeeded" || outcome == "recovered_unverified";
    EXPECT_EQ(fence, !proven) << "only a proof lifts the fence";
    // A refused verification leaves the job as the restart found it.
    if (!verified) {
      EXPECT_EQ(restarted->job().phase, "uncertain");
    }
  }
}

}  // namespace

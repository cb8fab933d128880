// A process killed at each step of an upgrade: the next start finds the job the recovery record
// says, never a better outcome than was proven. Each run is a real child, SIGKILLed at its step.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "firmware_package/package_file.h"
#include "firmware_upgrade/service.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using core::json::Value;
using firmware_upgrade::FirmwareUpgradeService;

// Forks one child per kill point, lets it drive an upgrade until it kills itself, then builds a
// second service on the same folder and checks what it restored. The kill points sit in the ports
// and between the actions, so what is on disk at each death follows from the service's own order
// of record writes. Only the folder carries state from the child to the parent. Where the fence is
// restored, the parent also checks that reset and preflight are refused and that verify settles
// the job.
std::string crash_code(const core::Result<Value>& r) { return r ? std::string("ok") : r.error().message; }

// Listed in the order an uninterrupted run passes them.
enum class KillAt { BeforeAdmission, AfterAdmission, MidTransfer, TransferEnded, AwaitingVerification, DuringVerification, Verified };

struct CrashWorld {
  fs::path dir;
  KillAt kill_at = KillAt::BeforeAdmission;
  // Holds the last value the service set. It starts as false, so true after a restart can only
  // come from the restored job.
  bool fence = false;

  // SIGKILL cannot be caught, so no destructor or buffer flush runs, and only what was already
  // written to files survives. For a step other than `kill_at` this does nothing.
  void die_at(KillAt step) const {
    if (step == kill_at) ::raise(SIGKILL);
  }

  // Used by the dying child and by the restarted parent alike. The ports capture this object, so
  // it must outlive the service.
  std::shared_ptr<FirmwareUpgradeService> make() {
    firmware_upgrade::FirmwareUpgradePorts ports;
    ports.set_fence = [this](bool on) { fence = on; };
    ports.recorder_running = [] { return true; };
    ports.device_view = [] {
      return Value{{"supported", true}, {"device_connected", true}, {"phase", "ready"},
                   {"device_id", "AA:01"}, {"session_id", "session-1"}};
    };
    ports.inspect = [](const std::string& path, bool) -> core::Result<firmware_upgrade::PreflightInspection> {
      auto file = TRY(firmware_package::read_package_file(path, false));
      firmware_upgrade::PreflightInspection out;
      out.inspection.report = Value{{"sha256", file.sha256}, {"size_bytes", file.size}, {"role", "factory_flash_container"}};
      firmware_package::PreparedPayload prepared;
      prepared.payload_sha256 = "payload-digest";
      prepared.payload_bytes = 100;
      prepared.targets = {"mcu"};
      prepared.board_name = "board-1";
      out.inspection.prepared = prepared;
      out.inspection.payload = std::vector<uint8_t>(100, 1);
      return out;
    };
    ports.run_ble_transfer = [this](firmware_upgrade::BleTransfer& t) {
      firmware_upgrade::BleTransferOutcome out;
      // Admission has not run yet, so there is no recovery record and the next start finds "idle".
      die_at(KillAt::BeforeAdmission);
      // The job's own session id is reported back, so admission sees the same session it started
      // with. A refusal returns with `write_started` still false.
      if (auto admitted = t.admit("V1.2", t.session_id, 90); !admitted) {
        out.result = std::unexpected(admitted.error());
        return out;
      }
      // The record exists but no byte has been sent. A restart cannot tell this from a begun write
      // and must answer "uncertain".
      die_at(KillAt::AfterAdmission);
      out.write_started = true;
      t.progress(50, false);
      die_at(KillAt::MidTransfer);
      t.progress(100, true);
      // All 100 bytes are reported, but the outcome has not been returned, so the service has not
      // yet moved the job on.
      die_at(KillAt::TransferEnded);
      out.bytes = 100;
      out.natural_disconnect = true;
      return out;
    };
    ports.read_back_version = [this](const firmware_upgrade::BleReadBack&) -> core::Result<std::string> {
      // Dies inside verify before a version is returned, so nothing is proven and the record has
      // to remain.
      die_at(KillAt::DuringVerification);
      return std::string("V1.3.2");
    };
    return FirmwareUpgradeService::create(dir, firmware_upgrade::release_identity(), std::move(ports));
  }

  // The whole upgrade, from the package to the proven outcome; the child dies on its way.
  void run() {
    auto service = make();
    const Value ready = *service->preflight((dir / "factory.fw").string(), "ble");
    (void)service->start(Value{{"target", "mcu"},
                               {"receiver_profile", "standard_actions"},
                               {"confirmed", true},
                               {"job_id", ready["job"]["id"]},
                               {"device_id", "AA:01"},
                               {"session_id", "session-1"}});
    die_at(KillAt::AwaitingVerification);
    (void)service->verify(std::nullopt);
    die_at(KillAt::Verified);
  }
};

TEST(FirmwareCrash, AKillAtEachStepComesBackWithTheRecordsConservativeOutcome) {
  struct Case {
    const char* step;
    KillAt kill_at;
    const char* phase;  // at the next start
    bool fence;
  };
  // Only the two ends come back as "idle": before admission no record exists, and after the proof
  // it is gone. A job that was already awaiting verification still comes back as "uncertain".
  const std::vector<Case> cases = {
      {"before the receiver is admitted", KillAt::BeforeAdmission, "idle", false},
      {"right after the record is written", KillAt::AfterAdmission, "uncertain", true},
      {"in the middle of the transfer", KillAt::MidTransfer, "uncertain", true},
      {"when the transfer ended", KillAt::TransferEnded, "uncertain", true},
      {"while awaiting verification", KillAt::AwaitingVerification, "uncertain", true},
      {"during the verification", KillAt::DuringVerification, "uncertain", true},
      {"after the proven verification", KillAt::Verified, "idle", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    vtest::TempDir dir;
    // The temporary stream closes the file before the fork, so both processes can read the
    // complete package.
    std::ofstream(dir.file("factory.fw"), std::ios::binary) << "factory";
    CrashWorld world{dir.path(), c.kill_at};
    // The child works on its own copy of `world`, so its fence value never reaches the parent.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      world.run();
      ::_exit(0);  // a step that was never reached: the parent sees a clean exit
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A clean exit or another signal fails the case; otherwise a kill point that was never reached
    // could pass for an "idle" restart.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child reached its kill point";

    // `Verified` is only checked in run(), which the parent does not call, so no port of this
    // world can kill the test process.
    CrashWorld next{dir.path(), KillAt::Verified};
    auto restarted = next.make();
    EXPECT_EQ(restarted->job().phase, c.phase);
    EXPECT_EQ(next.fence, c.fence);
    if (c.fence) {
      // Everything but the verification is refused until a proof settles the job.
      EXPECT_EQ(crash_code(restarted->reset()), "firmware_upgrade_verification_required");
      EXPECT_EQ(crash_code(restarted->preflight(dir.file("factory.fw").string(), "ble")),
                "firmware_upgrade_verification_required");
      // The read-back now answers, which gives the proof the killed run lacked: the job succeeds
      // and the fence is lowered.
      const auto verified = restarted->verify(std::nullopt);
      ASSERT_TRUE(verified) << verified.error().message;
      EXPECT_EQ((*verified)["job"]["phase"], "succeeded") << (*verified)["job"].dump();
      EXPECT_EQ(next.fence, false);
    }
  }
}

}  // namespace

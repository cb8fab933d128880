// The recovery file on disk: its atomic write, the validation of what is read back, removal and
// archive, and the restore at start-up after a writer was killed at each step of a job.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/fs.h"
#include "core/fault.h"
#include "core/uuid.h"
#include "firmware_upgrade/recovery_file.h"
#include "firmware_upgrade/service.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using firmware_upgrade::FirmwareIdentity;
using firmware_upgrade::FirmwareUpgradePorts;
using firmware_upgrade::FirmwareUpgradeService;
using firmware_upgrade::UpgradeJob;

const std::string kAppDigest(64, 'a');

FirmwareIdentity test_identity() { return FirmwareIdentity{std::string(64, 'f'), kAppDigest, std::string(64, 'l'), 0x5A}; }

// A Bluetooth job whose write has begun: what the run writes before its first byte.
UpgradeJob started_job() {
  UpgradeJob job = UpgradeJob::idle();
  job.phase = "uncertain";
  job.write_started = true;
  job.target = "mcu";
  job.receiver_profile = "v1_3_2";
  job.device_id = "device-1";
  job.session_id = "session-1";
  job.source_sha256 = std::string(64, '1');
  job.payload_sha256 = std::string(64, '2');
  job.total_bytes = 4096;
  return job;
}

UpgradeJob started_usb_job() {
  UpgradeJob job = started_job();
  job.transport = "usb_adfu";
  job.receiver_profile = "usb_app_only";
  job.payload_sha256 = kAppDigest;
  job.usb_binding = core::json::Value{{"port", 17}};
  return job;
}

class RecoveryFile : public ::testing::Test {
 protected:
  fs::path record() const { return dir.file("firmware-upgrade-recovery.json"); }
  std::string code_of(const core::Result<std::optional<UpgradeJob>>& r) const { return r ? "ok" : r.error().reason_code; }
  std::optional<UpgradeJob> read() const {
    auto r = firmware_upgrade::read_recovery_record(record(), test_identity());
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::nullopt;
  }
  void write_text(const std::string& text) const { std::ofstream(record(), std::ios::binary) << text; }
  size_t files_in(const fs::path& d) const {
    std::error_code ec;
    return static_cast<size_t>(std::distance(fs::directory_iterator(d, ec), fs::directory_iterator()));
  }
  vtest::TempDir dir;
};

TEST_F(RecoveryFile, WriteReadRemoveRoundTrip) {
  EXPECT_FALSE(read().has_value()) << "no file is no record";
  const UpgradeJob job = started_job();
  ASSERT_TRUE(firmware_upgrade::write_recovery_record(record(), job));
  EXPECT_EQ((fs::status(record()).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  const auto back = read();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to_json(), job.to_json());
  EXPECT_EQ(files_in(dir.path()), 1u) << "no temporary file is left";
  ASSERT_TRUE(firmware_upgrade::remove_recovery_record(record()));
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_TRUE(firmware_upgrade::remove_recovery_record(record())) << "removing nothing succeeds";
}

TEST_F(RecoveryFile, AFailedWriteKeepsTheEarlierRecordAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(firmware_upgrade::write_recovery_record(record(), started_job()));
  const std::string before = *core::fs::read_file(record());
  for (const char* point : {"atomic_replace.write", "atomic_replace.fsync", "atomic_replace.rename"}) {
    core::fault::Scoped fault(point, EIO);
    UpgradeJob later = started_job();
    later.transferred_bytes = 2048;
    const auto written = firmware_upgrade::write_recovery_record(record(), later);
    ASSERT_FALSE(written) << point;
    EXPECT_EQ(written.error().message, "firmware_recovery_record_unavailable") << point;
    EXPECT_EQ(*core::fs::read_file(record()), before) << point;
    EXPECT_EQ(files_in(dir.path()), 1u) << point;
  }
}

TEST_F(RecoveryFile, OnlyARecordOfAVerifiableWriteIsAccepted) {
  struct Case {
    const char* name;
    std::function<void(UpgradeJob&)> change;
    bool usb;
    const char* expected;
  };
  const Case cases[] = {
      {"Bluetooth record", [](UpgradeJob&) {}, false, "ok"},
      {"USB record", [](UpgradeJob&) {}, true, "ok"},
      {"no write began", [](UpgradeJob& j) { j.write_started = false; }, false, "firmware_recovery_record_invalid"},
      {"Wi-Fi module target", [](UpgradeJob& j) { j.target = "wifi_module"; }, false, "firmware_recovery_record_invalid"},
      {"other expected version", [](UpgradeJob& j) { j.expected_version = "V1.3.3"; }, false, "firmware_recovery_record_invalid"},
      {"empty session", [](UpgradeJob& j) { j.session_id = ""; }, false, "firmware_recovery_record_invalid"},
      {"no payload digest", [](UpgradeJob& j) { j.payload_sha256.reset(); }, false, "firmware_recovery_record_invalid"},
      {"unknown transport", [](UpgradeJob& j) { j.transport = "wifi"; }, false, "firmware_recovery_record_invalid"},
      {"Bluetooth with any profile", [](UpgradeJob& j) { j.receiver_profile = "standard_actions"; }, false, "ok"},
      {"USB with a Bluetooth profile", [](UpgradeJob& j) { j.receiver_profile = "standard_actions"; }, true, "firmware_recovery_record_invalid"},
      {"USB without binding", [](UpgradeJob& j) { j.usb_binding = nullptr; }, true, "firmware_recovery_record_invalid"},
      {"USB of another image", [](UpgradeJob& j) { j.payload_sha256 = std::string(64, 'b'); }, true, "firmware_recovery_record_invalid"},
  };
  for (const Case& c : cases) {
    UpgradeJob job = c.usb ? started_usb_job() : started_job();
    c.change(job);
    ASSERT_TRUE(firmware_upgrade::write_recovery_record(record(), job));
    EXPECT_EQ(code_of(firmware_upgrade::read_recovery_record(record(), test_identity())), c.expected) << c.name;
  }
  // A build without the image's digest restores no USB record at all.
  ASSERT_TRUE(firmware_upgrade::write_recovery_record(record(), started_usb_job()));
  EXPECT_EQ(code_of(firmware_upgrade::read_recovery_record(record(), firmware_upgrade::release_identity())),
            "firmware_recovery_record_invalid");
}

TEST_F(RecoveryFile, FileShapeRules) {
  const std::string valid = firmware_upgrade::RecoveryRecord{1, started_job()}.to_json();
  const auto code = [&] { return code_of(firmware_upgrade::read_recovery_record(record(), test_identity())); };
  // Padding inside the object keeps it valid JSON: exactly 65,536 bytes is read, one more is not.
  write_text(valid.substr(0, valid.size() - 1) + std::string(65'536 - valid.size(), ' ') + "}");
  EXPECT_EQ(fs::file_size(record()), 65'536u);
  EXPECT_EQ(code(), "ok");
  write_text(valid.substr(0, valid.size() - 1) + std::string(65'537 - valid.size(), ' ') + "}");
  EXPECT_EQ(code(), "firmware_recovery_record_invalid");
  write_text(R"({"schema_version":2,"job":)" + started_job().to_json() + "}");
  EXPECT_EQ(code(), "firmware_recovery_record_invalid");
  write_text("{\"schema_version\":1,\"job\":");
  EXPECT_EQ(code(), "firmware_recovery_record_invalid");
  // A symbolic link, even to a valid record, is not the record.
  fs::remove(record());
  std::ofstream(dir.file("elsewhere.json")) << valid;
  fs::create_symlink(dir.file("elsewhere.json"), record());
  EXPECT_EQ(code(), "firmware_recovery_record_invalid");
  fs::remove(record());
  fs::create_directory(record());
  EXPECT_EQ(code(), "firmware_recovery_record_invalid");
}

TEST_F(RecoveryFile, ArchiveMovesTheRecordIntoHistoryUnderTheCanonicalId) {
  UpgradeJob job = started_job();
  ASSERT_TRUE(firmware_upgrade::write_recovery_record(record(), job));
  UpgradeJob bad = job;
  bad.id = "not-a-uuid";
  const auto refused = firmware_upgrade::archive_recovery_record(record(), bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "firmware_recovery_record_invalid");
  EXPECT_TRUE(fs::exists(record()));

  const std::string id = job.id;
  job.id = core::Uuid::parse(id)->to_string();
  for (char& c : job.id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  job.phase = "succeeded";
  ASSERT_TRUE(firmware_upgrade::archive_recovery_record(record(), job));
  EXPECT_FALSE(fs::exists(record()));
  const fs::path history = dir.file("firmware-upgrade-history");
  ASSERT_EQ(files_in(history), 1u);
  const std::string name = fs::directory_iterator(history)->path().filename().string();
  EXPECT_EQ(name.substr(0, id.size() + 1), id + "-");
  EXPECT_TRUE(core::canonical_uuid(name.substr(id.size() + 1, 36)));
  EXPECT_EQ(name.substr(name.size() - 5), ".json");
}

TEST_F(RecoveryFile, PresenceIsFalseOnlyWhenKnownAbsent) {
  EXPECT_FALSE(firmware_upgrade::recovery_record_present(dir.path()));
  EXPECT_TRUE(firmware_upgrade::recovery_record_present(
      core::Result<fs::path>(std::unexpected(core::Error("no data folder")))));
  write_text("{}");
  EXPECT_TRUE(firmware_upgrade::recovery_record_present(dir.path()));
}

// --- restore after a crash --------------------------------------------------------------------

// The steps a job's record goes through on disk, as the transfer paths write it.
enum class Step { record_before_first_write, progress, transfer_done, half_written_update, archived };

void run_job_until(const fs::path& record, Step kill_after) {
  UpgradeJob job = started_job();
  job.id = "8d0f4c1e-2b7a-4f3e-9c65-0a1b2c3d4e5f";
  if (!firmware_upgrade::write_recovery_record(record, job)) ::_exit(2);
  if (kill_after == Step::record_before_first_write) ::raise(SIGKILL);
  job.transferred_bytes = 2048;
  if (!firmware_upgrade::write_recovery_record(record, job)) ::_exit(2);
  if (kill_after == Step::progress) ::raise(SIGKILL);
  if (kill_after == Step::half_written_update) {
    // Killed between writing the temporary file and renaming it over the record.
    auto temp = core::fs::create_temp_for(record, core::fs::TempNaming::HiddenUuidTmp, 0600, "firmware-recovery");
    if (!temp || !core::fs::write_all(temp->fd.get(), "{\"schema_version\":1,\"jo")) ::_exit(2);
    ::raise(SIGKILL);
  }
  job.transferred_bytes = 4096;
  job.phase = "awaiting_verification";
  if (!firmware_upgrade::write_recovery_record(record, job)) ::_exit(2);
  if (kill_after == Step::transfer_done) ::raise(SIGKILL);
  job.phase = "succeeded";
  job.verification = "target_verified";
  if (!firmware_upgrade::archive_recovery_record(record, job)) ::_exit(2);
  ::raise(SIGKILL);
}

TEST_F(RecoveryFile, AWriterKilledAtEachStepIsFoundUncertainWithTheFenceOn) {
  struct Case {
    Step kill_after;
    const char* phase;
    uint64_t transferred;
  };
  const Case cases[] = {
      {Step::record_before_first_write, "uncertain", 0},
      {Step::progress, "uncertain", 2048},
      {Step::half_written_update, "uncertain", 2048},
      {Step::transfer_done, "uncertain", 4096},
      {Step::archived, "idle", 0},
  };
  for (const Case& c : cases) {
    vtest::TempDir data;
    const fs::path path = data.file("firmware-upgrade-recovery.json");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      run_job_until(path, c.kill_after);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << static_cast<int>(c.kill_after);

    std::optional<bool> fence;
    FirmwareUpgradePorts ports;
    ports.set_fence = [&](bool on) { fence = on; };
    const auto service = FirmwareUpgradeService::create(data.path(), test_identity(), ports);
    const UpgradeJob job = service->job();
    EXPECT_EQ(job.phase, c.phase) << static_cast<int>(c.kill_after);
    EXPECT_EQ(job.transferred_bytes, c.transferred) << static_cast<int>(c.kill_after);
    const bool unsettled = std::string_view(c.phase) == "uncertain";
    EXPECT_EQ(fence, unsettled) << static_cast<int>(c.kill_after);
    if (unsettled) {
      EXPECT_EQ(job.id, "8d0f4c1e-2b7a-4f3e-9c65-0a1b2c3d4e5f");
      EXPECT_EQ(job.error, "firmware_recovery_required");
      EXPECT_FALSE(job.verification.has_value());
      // Nothing but a proven verification settles it: reset and cancel are refused.
      EXPECT_EQ(service->reset().error().message, "firmware_upgrade_verification_required");
      EXPECT_EQ(service->cancel().error().message, "firmware_upgrade_verification_required");
      EXPECT_EQ(service->select_transport("usb_adfu").error().message, "firmware_upgrade_verification_required");
    } else {
      EXPECT_EQ(files_in(data.file("firmware-upgrade-history")), 1u);
    }
  }
}

TEST_F(RecoveryFile, AnUnreadableRecordStillKeepsTheFenceOnWithItsCode) {
  std::optional<bool> fence;
  FirmwareUpgradePorts ports;
  ports.set_fence = [&](bool on) { fence = on; };
  write_text("{broken");
  auto service = FirmwareUpgradeService::create(dir.path(), test_identity(), ports);
  EXPECT_EQ(service->job().phase, "uncertain");
  EXPECT_EQ(service->job().error, "firmware_recovery_record_invalid");
  EXPECT_EQ(fence, true);
  EXPECT_TRUE(fs::exists(record())) << "the restore never deletes the record";

  service = FirmwareUpgradeService::create(core::Result<fs::path>(std::unexpected(core::Error("no data folder"))),
                                           test_identity(), ports);
  EXPECT_EQ(service->job().error, "firmware_recovery_record_unavailable");
  EXPECT_EQ(fence, true);

  fs::remove(record());
  service = FirmwareUpgradeService::create(dir.path(), test_identity(), ports);
  const UpgradeJob idle = service->job();
  EXPECT_EQ(idle.phase, "idle");
  EXPECT_EQ(idle.expected_version, "V1.3.2");
  EXPECT_EQ(idle.battery_min_percent, 30);
  EXPECT_TRUE(core::canonical_uuid(idle.id));
  EXPECT_EQ(fence, false);
}

}  // namespace

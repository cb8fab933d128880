// The USB firmware write against a recorder simulated on the fake USB bus: the wire forms, the
// session deadline on a manual clock, a whole run with its evidence, and the runs that must stop
// before the flash is touched.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/json.h"
#include "firmware_usb/usb_channel.h"
#include "firmware_usb/usb_library.h"
#include "flash_recorder.h"
#include "testing/temp_dir.h"

namespace {

using core::json::Value;
using firmware_usb::FlashLink;

// Answers reads from a script and records what was written.
struct ScriptedPeer {
  // Must hold at least as many bytes as the next read asks for; otherwise that read returns -1 and
  // consumes nothing.
  std::deque<uint8_t> answers;
  std::vector<std::vector<uint8_t>> sent;
  static int32_t handle(void* context, int32_t direction, uint8_t* buffer, size_t length) {
    auto* self = static_cast<ScriptedPeer*>(context);
    if (direction == 0) {
      // One entry per transfer, so tests can check how many were sent as well as what they held.
      self->sent.emplace_back(buffer, buffer + length);
      return static_cast<int32_t>(length);
    }
    if (self->answers.size() < length) return -1;
    for (size_t i = 0; i < length; ++i) buffer[i] = self->answers[i];
    self->answers.erase(self->answers.begin(), self->answers.begin() + static_cast<std::ptrdiff_t>(length));
    return static_cast<int32_t>(length);
  }
};

// Turns a failure into {"error": message}, so callers can look at a reply without first checking
// that it succeeded.
Value fake_call(const char* command, const Value& args = Value::object()) {
  auto reply = firmware_usb::usb_call(command, args);
  return reply ? *reply : Value{{"error", reply.error().message}};
}

// Selects, authorises and opens the one recorder on the bus.
std::string open_recorder() {
  // The order is fixed by what each step yields: status gives the device id, select turns it into
  // a session id, and open needs both, after authorisation.
  const Value status = firmware_usb::usb_status();
  EXPECT_EQ(status["devices"].size(), 1u);
  const std::string device = status["devices"][0]["id"].get<std::string>();
  const std::string session = fake_call("select", {{"device_id", device}})["session_id"].get<std::string>();
  EXPECT_EQ(fake_call("authorize")["authorization"], "attached");
  EXPECT_TRUE(firmware_usb::usb_open(device, session));
  return device;
}

// Each test starts from a reset fake library. Those on the wire forms talk to `peer`, while whole
// runs go through `run` with a FlashRecorder.
class UsbFlashSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(firmware_usb::bind_usb_library(USB_FAKE_LIBRARY));
    ql_usb_fake_reset();
  }
  void TearDown() override {
    // Cuts the library's pointer to `peer` before the fixture is destroyed.
    ql_usb_fake_set_io_handler(nullptr, nullptr);
    ql_usb_fake_reset();
  }
  void open_scripted() {
    ql_usb_fake_set_bus(Value::array({usb_flash_test::bus_device(1001, false)}).dump().c_str());
    ql_usb_fake_set_io_handler(&ScriptedPeer::handle, &peer);
    open_recorder();
  }

  // Every call uses the same folder, so a test that makes several runs must remove it in between,
  // unless the clash is what it checks.
  firmware_usb::UsbWriteOutcome run(usb_flash_test::FlashRecorder& recorder, const std::string& binding = std::string(64, 'b')) {
    reports.clear();
    ql_usb_fake_reset();  // each run starts from a fresh library, as a new job would find it
    recorder.attach();
    open_recorder();
    // Kept in a member because the request only points at it.
    material = recorder.material();
    firmware_usb::UsbRunRequest request;
    request.material = &material;
    request.evidence_folder = folder();
    request.binding_sha256 = binding;
    request.digests = recorder.digests();
    // Comes after both material and digests are taken, so a test can make the package differ from
    // the flash and still carry correct digests of its own.
    if (tweak) tweak(material, request.digests);
    request.clock = &clock;
    request.program = "/proc/self/exe";
    request.progress = [this](const firmware_usb::UsbProgress& p) -> core::Status {
      reports.push_back(p);
      // The report is stored before the comparison, so n refuses the n-th report. The size is then
      // at least 1, which is why 0 never stops a run.
      if (stop_at_report == reports.size()) return std::unexpected(core::Error("firmware_upgrade_cancelled", "firmware_upgrade_cancelled"));
      return {};
    };
    return firmware_usb::run_usb_upgrade(request);
  }
  // The last part of the path is the job id that the evidence must name.
  std::filesystem::path folder() const { return dir.path() / "0f0e0d0c-0b0a-4908-8706-050403020100"; }
  std::vector<Value> event_lines() const {
    std::ifstream in(folder() / "events.jsonl");
    std::vector<Value> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(*core::json::parse(line));
    return lines;
  }
  std::vector<std::string> folder_files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder())) names.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted before they are compared with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  ScriptedPeer peer;
  core::ManualClock clock;
  vtest::TempDir dir;
  firmware_upgrade::UsbFirmwareMaterial material;
  std::vector<firmware_usb::UsbProgress> reports;
  size_t stop_at_report = 0;
  std::function<void(firmware_upgrade::UsbFirmwareMaterial&, firmware_usb::FlashDigests&)> tweak;
};

TEST_F(UsbFlashSession, LoaderCommandsOutsideTheirFormAreRefusedUnsent) {
  open_scripted();
  FlashLink link(clock);
  struct Case {
    const char* op;
    uint16_t parameter;
    uint32_t length, address;
    bool allowed;
  };
  // The limits are tried from both sides. Writes must stay within sectors 0x24000 to 0x165000, so
  // 0x23000 and 0x166000 fail, as do a misaligned address and half a sector. Reads may use the
  // whole flash: 0x211000 + 4096 is exactly its end at 0x212000, while 8192 would run past it.
  // "af" needs parameter 1.
  const Case cases[] = {{"ws", 0, 4096, 0x23000, false}, {"ws", 0, 4096, 0x166000, false}, {"ws", 0, 4096, 0x24800, false},
                        {"ws", 0, 2048, 0x24000, false}, {"ws", 0, 4096, 0x165000, true},  {"es", 0, 4096, 0x24000, true},
                        {"rs", 0, 4096, 0x211000, true}, {"rs", 0, 8192, 0x211000, false}, {"af", 0, 0, 0, false},
                        {"af", 1, 0, 0, true},           {"si", 64, 16, 0, true},          {"zz", 0, 0, 0, false}};
  for (const Case& c : cases) {
    // Without this, messages from an earlier allowed case would be counted against the next one.
    peer.sent.clear();
    const auto sent = firmware_usb::send_loader_command(link, c.op, c.parameter, c.length, c.address);
    EXPECT_EQ(static_cast<bool>(sent), c.allowed) << c.op << " " << c.length << " @" << c.address;
    if (!c.allowed) {
      EXPECT_EQ(sent.error().message, "usb_layout_mismatch");
      EXPECT_TRUE(peer.sent.empty());
    } else {
      ASSERT_EQ(peer.sent.size(), 1u);
      EXPECT_EQ(peer.sent[0].size(), 16u);
      EXPECT_EQ(peer.sent[0][0], static_cast<uint8_t>(c.op[0]));
    }
  }
  // Reading by sector keeps the same bounds: the first call runs past the end, the second starts
  // in the middle of a sector.
  EXPECT_EQ(firmware_usb::read_flash(link, 0x211000, 8192).error().message, "usb_layout_mismatch");
  EXPECT_EQ(firmware_usb::read_flash(link, 0x24800, 4096).error().message, "usb_layout_mismatch");
}

TEST_F(UsbFlashSession, DeadlineStatusAndFramesFailAsTheWireSays) {
  open_scripted();
  FlashLink link(clock);
  const std::vector<uint8_t> byte = {1};
  // The limit is inclusive: exactly 600 s passes, and one nanosecond more fails.
  clock.advance(std::chrono::seconds(600));
  EXPECT_TRUE(firmware_usb::bulk_write(link, byte)) << "600.0 s still passes";
  clock.advance(std::chrono::nanoseconds(1));
  peer.sent.clear();
  EXPECT_EQ(firmware_usb::bulk_write(link, byte).error().message, "usb_transport_failed");
  EXPECT_TRUE(peer.sent.empty()) << "nothing is sent past the deadline";

  // The old link is past its deadline for good. This one takes its start from the advanced clock,
  // so its transfers can pass again.
  FlashLink fresh(clock);
  peer.answers = {0xAA, 0, 0, 1};
  EXPECT_EQ(firmware_usb::read_command_status(fresh).error().message, "usb_transport_failed");
  EXPECT_TRUE(fresh.link_idle) << "a negative status was still a status";
  // The previous status set the flag; it is cleared to show that an answer with the wrong first
  // byte does not set it.
  fresh.link_idle = false;
  peer.answers = {0xAB, 0, 0, 0};
  EXPECT_FALSE(firmware_usb::read_command_status(fresh));
  EXPECT_FALSE(fresh.link_idle);
  // Well formed except for the tag, which reads as 1.
  peer.answers = {'U', 'S', 'B', 'S', 1, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(firmware_usb::read_transfer_status(fresh)) << "the ROM stage's tag is 0";

  // Builds the same layout as the recorder's frames, but can spoil the payload's CRC-16 by one
  // bit.
  const auto frame_of = [](uint8_t kind, uint16_t length, std::vector<uint8_t> payload, bool good_crc16) {
    std::vector<uint8_t> f = {kind, 0, static_cast<uint8_t>(length), 0, 'r'};
    f.push_back(firmware_usb::loader_header_crc8(f));
    if (length > 0) {
      const uint16_t crc = static_cast<uint16_t>(firmware_usb::crc16_xmodem(payload) ^ (good_crc16 ? 0 : 1));
      f.push_back(static_cast<uint8_t>(crc));
      f.push_back(static_cast<uint8_t>(crc >> 8));
      f.insert(f.end(), payload.begin(), payload.end());
    }
    return f;
  };
  auto bad_header = frame_of(1, 0, {}, true);
  // Index 5 is the CRC-8 itself, so the header fields stay valid and only the checksum is wrong.
  bad_header[5] ^= 1;
  // Each frame has a single defect: header checksum, a payload of 15 bytes, an unaccepted kind,
  // payload checksum.
  const std::vector<std::vector<uint8_t>> refused = {bad_header, frame_of(1, 15, std::vector<uint8_t>(15, 1), true),
                                                     frame_of(3, 0, {}, true), frame_of(1, 2, {1, 2}, false)};
  for (const auto& f : refused) {
    // Assigning discards whatever the previous refused frame left unread; appending would make the
    // next read start in the middle of it.
    peer.answers.assign(f.begin(), f.end());
    EXPECT_FALSE(firmware_usb::read_loader_frame(fresh));
  }
  const auto good = frame_of(1, 2, {1, 2}, true);
  peer.answers.assign(good.begin(), good.end());
  const auto frame = firmware_usb::read_loader_frame(fresh);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->code, 'r');
  EXPECT_EQ(frame->payload, (std::vector<uint8_t>{1, 2}));
  // Ties the checksum to the last byte of the fixed acknowledgement.
  EXPECT_EQ(firmware_usb::loader_header_crc8(std::vector<uint8_t>{5, 0, 0, 0, 0}), 0xCC);

  const std::vector<uint8_t> image(1'318'912, 0x5A);
  const auto d = firmware_usb::image_descriptor(image);
  const std::vector<uint8_t> head(d.begin(), d.begin() + 12);
  // Little-endian words: the region start 0x24000 gives 00 40 02 00, and 1,318,912 bytes, or
  // 0x142000, gives 00 20 14 00. The image's CRC-32 fills the last four bytes.
  EXPECT_EQ(head, (std::vector<uint8_t>{0, 0, 0, 0, 0x00, 0x40, 0x02, 0x00, 0x00, 0x20, 0x14, 0x00}));
  EXPECT_EQ(usb_flash_test::get32(&d[12]), firmware_usb::firmware_crc32(image));
}

TEST_F(UsbFlashSession, AWholeRunRewritesTheRegionAndLeavesItsEvidence) {
  usb_flash_test::FlashRecorder recorder;
  const std::vector<uint8_t> before = recorder.flash();
  const auto outcome = run(recorder);
  ASSERT_TRUE(outcome.result) << outcome.result.error().message;
  // The whole flash is compared, so a stray write outside the application region would show up as
  // well.
  EXPECT_EQ(recorder.flash(), before) << "the same image was written back";
  // 0x142000 / 4096 = 322, so each sector is erased and written once.
  EXPECT_EQ(recorder.erases, 322);
  EXPECT_EQ(recorder.writes, 322);
  EXPECT_EQ(outcome.witness.verified_sectors, 322u);
  EXPECT_TRUE(outcome.witness.image_readback_verified);
  EXPECT_TRUE(outcome.witness.protected_ranges_verified);
  EXPECT_TRUE(outcome.witness.normal_return_verified);
  EXPECT_TRUE(outcome.witness.array_mutation_started);
  // The counterpart of the flag above: once the flash has been changed, the run may not claim that
  // nothing was written.
  EXPECT_FALSE(outcome.witness.usb_no_array_write_verified);
  EXPECT_EQ(outcome.witness.extent_sha256,
            core::sha256_hex(std::span(before).subspan(firmware_usb::kAppRegionStart, firmware_usb::kAppRegionBytes)));

  const auto lines = event_lines();
  // Four lines come before the first erase, at index 4, and "complete" is the last, at 973. One
  // more line per sector would raise the total by 322.
  ASSERT_EQ(lines.size(), 974u);
  // Numbering starts at 1 and has no gaps, so a lost line would be noticed.
  for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i]["seq"], i + 1);
  EXPECT_EQ(lines[0]["phase"], "entering_bootloader");
  EXPECT_EQ(lines[1]["phase"], "uploading_loader");
  EXPECT_EQ(lines[1]["bytes"], 57128);
  EXPECT_EQ(lines[4]["phase"], "erasing");
  EXPECT_EQ(lines[4]["address"], 0x24000);
  EXPECT_EQ(lines[5]["sha256"], lines[6]["sha256"]);
  EXPECT_EQ(lines[973]["phase"], "complete");
  EXPECT_EQ(lines[973]["job_id"], folder().filename().string());
  EXPECT_EQ(lines[973]["app_version"], "0.2.1");
  // The hash is of the file given as `program`, here the running test itself.
  EXPECT_EQ(lines[973]["build_sha256"], *core::sha256_file_hex("/proc/self/exe"));
  std::ifstream first(folder() / "events.jsonl");
  std::string text;
  std::getline(first, text);
  EXPECT_EQ(text.find(' '), std::string::npos) << "compact lines";
  EXPECT_LT(text.find("\"address\""), text.find("\"app_version\"")) << "members in name order";

  EXPECT_EQ(folder_files(), (std::vector<std::string>{"app-after.bin", "app-before.bin", "events.jsonl", "flash-start.json",
                                                      "flash-verified.json", "protected-after.bin", "protected-before.bin"}));
  EXPECT_EQ(std::filesystem::file_size(folder() / "protected-before.bin"), firmware_usb::kProtectedBytes);
  const auto verified_bytes = *firmware_usb::read_evidence_file(folder(), "flash-verified.json");
  const Value verified = *core::json::parse(std::string(verified_bytes.begin(), verified_bytes.end()));
  EXPECT_EQ(verified["witness"]["verified_sectors"], 322);
  EXPECT_EQ(verified["binding_sha256"], std::string(64, 'b'));
  // Only the owner may enter or read the evidence folder.
  EXPECT_EQ(std::filesystem::status(folder()).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);

  ASSERT_EQ(reports.size(), 975u) << "the first-step report, then one per line";
  EXPECT_TRUE(reports[0].first_step);
  EXPECT_FALSE(reports[1].first_step);
  EXPECT_EQ(recorder.commands.back(), "af");

  // A second run for the same job meets its folder and stops before any transfer.
  usb_flash_test::FlashRecorder again;
  // The same seed gives the same flash, so the folder left by the first run is what makes this one
  // fail.
  const auto repeated = run(again);
  EXPECT_EQ(repeated.result.error().message, "usb_backup_failed");
  EXPECT_FALSE(again.rom_command_seen);
}

TEST_F(UsbFlashSession, RunsThatMustNotTouchTheFlashStopBeforeTheFirstErase) {
  {
    usb_flash_test::FlashRecorder recorder;
    // One binding is a digit short; the other has the right length but ends in a character that is
    // not hexadecimal. Both are refused before the folder is even created.
    for (const std::string& binding : {std::string(63, 'b'), std::string(63, 'b') + "g"}) {
      EXPECT_EQ(run(recorder, binding).result.error().message, "usb_package_unsupported");
      EXPECT_FALSE(std::filesystem::exists(folder()));
      EXPECT_FALSE(recorder.rom_command_seen);
    }
  }
  {
    usb_flash_test::FlashRecorder recorder;
    recorder.flash_id = 0x1840EF;
    const auto outcome = run(recorder);
    EXPECT_EQ(outcome.result.error().message, "usb_layout_mismatch");
    EXPECT_EQ(event_lines().back()["phase"], "inspecting");
    EXPECT_EQ(recorder.erases, 0);
    EXPECT_EQ(recorder.commands.back(), "af") << "the idle loader is handed back";
    EXPECT_FALSE(outcome.witness.array_mutation_started);
    std::filesystem::remove_all(folder());
  }
  {
    usb_flash_test::FlashRecorder recorder;
    // The digests are taken after this flip and therefore match the damaged table, which leaves
    // the CRC as the check that can catch it.
    recorder.flash()[0x1000 + 740] ^= 1;  // the layout table's CRC-32
    EXPECT_EQ(run(recorder).result.error().message, "usb_layout_mismatch");
    std::filesystem::remove_all(folder());
  }
  {
    // The package carries an image one byte away from what the recorder holds.
    usb_flash_test::FlashRecorder recorder;
    tweak = [](firmware_upgrade::UsbFirmwareMaterial& m, firmware_usb::FlashDigests& d) {
      m.app_image[1000] ^= 1;
      // With the digest recomputed the package is consistent in itself, so the run gets as far as
      // comparing it with the flash.
      d.app_sha256 = core::sha256_hex(m.app_image);
    };
    const auto outcome = run(recorder);
    // The member would otherwise alter the package of every later run in this test.
    tweak = nullptr;
    EXPECT_EQ(outcome.result.error().message, "usb_same_image_required");
    EXPECT_EQ(event_lines().back()["phase"], "backing_up");
    // No backup file is left behind by the refused run, only the log.
    EXPECT_EQ(folder_files(), std::vector<std::string>{"events.jsonl"});
    EXPECT_FALSE(outcome.witness.array_mutation_started);
    EXPECT_EQ(recorder.erases, 0);
    std::filesystem::remove_all(folder());
  }
  {
    usb_flash_test::FlashRecorder recorder;
    // The handshake tolerates three repeated frames but not four; the second run shows the
    // accepted side by reaching "inspecting".
    recorder.extra_c_frames = 4;
    EXPECT_EQ(run(recorder).result.error().message, "usb_transport_failed");
    std::filesystem::remove_all(folder());
    usb_flash_test::FlashRecorder patient;
    patient.extra_c_frames = 3;
    // Report 1 announces the first step, 2 and 3 belong to "entering_bootloader" and
    // "uploading_loader", and so the fourth is "inspecting".
    stop_at_report = 4;  // the report of the "inspecting" line, after the handshake
    EXPECT_EQ(run(patient).result.error().message, "firmware_upgrade_cancelled");
    EXPECT_EQ(event_lines().back()["phase"], "inspecting");
    stop_at_report = 0;
    std::filesystem::remove_all(folder());
  }
  {
    usb_flash_test::FlashRecorder recorder;
    stop_at_report = 1;
    EXPECT_EQ(run(recorder).result.error().message, "firmware_upgrade_cancelled");
    EXPECT_FALSE(recorder.rom_command_seen) << "the first report comes before any transfer";
    stop_at_report = 0;
  }
}

// By this point the region holds an erased sector that was not rewritten, so the application is
// incomplete and the loader must stay in control.
TEST_F(UsbFlashSession, ASectorNotBlankAfterItsEraseStopsTheRunWithoutHandingBack) {
  usb_flash_test::FlashRecorder recorder;
  recorder.bad_erase_sector = 5;
  const auto outcome = run(recorder);
  EXPECT_EQ(outcome.result.error().message, "usb_readback_failed");
  // Sectors 0 to 4 were finished before the fault in sector 5, so the count equals the index of
  // the failing sector.
  EXPECT_EQ(outcome.witness.verified_sectors, 5u);
  EXPECT_TRUE(outcome.witness.array_mutation_started);
  EXPECT_NE(recorder.commands.back(), "af");
}

}  // namespace

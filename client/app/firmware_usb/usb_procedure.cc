/*
 * Rewrites the recorder's application region over USB and proves the result by reading it back.
 * run_usb_upgrade checks the request, creates the evidence folder and hands a session to
 * run_flash_procedure, which starts the loader, inspects and backs up the flash, then erases and
 * programs sector by sector before returning to the application. Progress goes through
 * record_step, which puts an event line on disk before telling the caller. The session's witness
 * gathers what has been established so far and is returned on failure too, so the caller can judge
 * how far the run got.
 */
#include "firmware_usb/usb_procedure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/digest.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/little_endian.h"
#include "core/unicode.h"
#include "firmware_usb/usb_channel.h"
#include "firmware_usb/usb_library.h"
#include "storage/schema.h"

namespace firmware_usb {

namespace {

using core::json::Value;
using firmware_upgrade::Witness;

std::unexpected<core::Error> usb_run_failure(const char* code) { return std::unexpected(core::Error(code, code)); }

// Not copyable, because two copies would close the same descriptor.
struct EventsFile {
  int fd = -1;
  EventsFile() = default;
  EventsFile(const EventsFile&) = delete;
  EventsFile& operator=(const EventsFile&) = delete;
  ~EventsFile() {
    if (fd >= 0) ::close(fd);
  }
};

// State of one run, shared by the helpers below. `request` is borrowed and must outlive the
// session; the event log closes with it.
struct UsbFlashSession {
  explicit UsbFlashSession(const core::Clock& clock) : link(clock) {}
  FlashLink link;
  std::filesystem::path folder;
  EventsFile events;
  Value job_id;
  std::string build_sha256;
  std::string binding_sha256;
  uint32_t steps = 0;
  Witness witness;
  const UsbRunRequest* request = nullptr;
};

bool is_hex_digest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// A write may take only part of the data: if 60 of 100 bytes go out, the loop continues with the
// remaining 40. An interrupted call is repeated, while other errors end it.
bool write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A digest not yet known becomes null, so the record has the same keys at every stage.
Value witness_value(const Witness& w) {
  const auto digest = [](const std::optional<std::string>& d) { return d ? Value(*d) : Value(nullptr); };
  return Value{{"array_mutation_started", w.array_mutation_started},
               {"extent_sha256", digest(w.extent_sha256)},
               {"image_readback_verified", w.image_readback_verified},
               {"normal_return_verified", w.normal_return_verified},
               {"protected_ranges_verified", w.protected_ranges_verified},
               {"protected_sha256", digest(w.protected_sha256)},
               {"usb_no_array_write_verified", w.usb_no_array_write_verified},
               {"verified_sectors", w.verified_sectors}};
}

core::Status create_evidence_folder(UsbFlashSession& s) {
  const std::filesystem::path& folder = s.folder;
  // mkdir fails on an existing folder, so a run cannot mix its evidence with that of an earlier
  // one.
  if (::mkdir(folder.c_str(), 0700) != 0) return usb_run_failure("usb_backup_failed");
  // The umask can take bits away from the mode given to mkdir; chmod sets exactly 0700.
  if (::chmod(folder.c_str(), 0700) != 0) return usb_run_failure("usb_backup_failed");
  // Syncing the parent lets the new folder's entry survive a power loss.
  if (!core::fs::fsync_dir(folder.parent_path())) return usb_run_failure("usb_backup_failed");
  s.events.fd = ::open((folder / "events.jsonl").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (s.events.fd < 0) return usb_run_failure("usb_backup_failed");
  return {};
}

core::Status record_step(UsbFlashSession& s, std::string_view step, std::optional<uint32_t> address, uint64_t bytes,
                         std::optional<std::string> digest) {
  // A full run over 322 sectors records 4 steps before the loop, 3 per sector and 4 after it, 974
  // in all, so the limit must not be lower than that. Adding a step inside the loop costs 322 more
  // lines.
  if (s.steps >= kMaxEventLines) return usb_run_failure("usb_transport_failed");
  TRY(check_session_deadline(s.link));
  ++s.steps;
  const Value line{{"address", address ? Value(*address) : Value(nullptr)},
                   {"app_version", std::string(storage::kAppVersion)},
                   {"build_sha256", s.build_sha256},
                   {"bytes", bytes},
                   {"elapsed_ms", core::elapsed_ms(s.link.start, s.link.clock->mono_now())},
                   {"job_id", s.job_id},
                   {"phase", std::string(step)},
                   {"process_id", static_cast<int64_t>(::getpid())},
                   {"schema_version", 1},
                   {"seq", s.steps},
                   {"sha256", digest ? Value(*digest) : Value(nullptr)}};
  // The line is synced before progress is reported and before the caller sends its next command,
  // so the log does not lag behind the device.
  if (!write_all_fd(s.events.fd, core::json::write_compact(line) + "\n") || ::fsync(s.events.fd) != 0)
    return usb_run_failure("usb_backup_failed");
  // An error from the progress callback goes back through TRY and stops the run ahead of the
  // command this step announces.
  return s.request->progress(UsbProgress{std::string(step), s.witness, false});
}

// Accepts only names listed in kEvidenceFiles, and counts a file as written once its bytes have
// been read back and match.
core::Status write_evidence_file(UsbFlashSession& s, std::string_view name, std::string_view bytes) {
  if (std::find(std::begin(kEvidenceFiles), std::end(kEvidenceFiles), name) == std::end(kEvidenceFiles))
    return usb_run_failure("usb_backup_failed");
  if (!core::fs::write_new_file(s.folder / std::string(name), bytes, 0600, true)) return usb_run_failure("usb_backup_failed");
  if (!core::fs::fsync_dir(s.folder)) return usb_run_failure("usb_backup_failed");
  // Uses the same reader as a later check of the evidence, so a file beyond its size limit fails
  // now, while the run can still stop.
  const auto back = read_evidence_file(s.folder, name);
  if (!back || std::string_view(reinterpret_cast<const char*>(back->data()), back->size()) != bytes)
    return usb_run_failure("usb_backup_failed");
  return {};
}

std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Joins three ranges in a fixed order: 0 to 0x24000, one sector at 0x166000, and 0x1DB000 up to
// 0x212000. The results before and after the write are compared and hashed as one block, so both
// calls need the same ranges in the same order.
core::Result<std::vector<uint8_t>> read_protected_ranges(FlashLink& link) {
  auto out = TRY(read_flash(link, 0, 0x24000));
  const auto middle = TRY(read_flash(link, 0x166000, kSectorBytes));
  const auto tail = TRY(read_flash(link, 0x1DB000, 0x37000));
  out.insert(out.end(), middle.begin(), middle.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Describes the flash before the first erase. preimage_sha256 covers the whole region as read from
// the device, so it can be set against the witness's extent_sha256, whereas app_sha256 is the
// digest of the package's image.
Value start_record(const UsbFlashSession& s, const std::vector<uint8_t>& region, const std::vector<uint8_t>& protected_bytes) {
  const FlashDigests& d = s.request->digests;
  return Value{{"address", kAppRegionStart},
               {"app_sha256", d.app_sha256},
               {"atomic", false},
               {"binding_sha256", s.binding_sha256},
               {"bytes", kAppRegionBytes},
               {"job_id", s.job_id},
               {"layout_sha256", d.layout_sha256},
               {"loader_sha256", d.loader_sha256},
               {"preimage_sha256", core::sha256_hex(region)},
               {"protected_sha256", core::sha256_hex(protected_bytes)},
               {"source_sha256", s.request->material->source_sha256}};
}

Value verified_record(const UsbFlashSession& s) {
  const FlashDigests& d = s.request->digests;
  return Value{{"app_sha256", d.app_sha256},
               {"binding_sha256", s.binding_sha256},
               {"job_id", s.job_id},
               {"layout_sha256", d.layout_sha256},
               {"loader_sha256", d.loader_sha256},
               {"source_sha256", s.request->material->source_sha256},
               {"witness", witness_value(s.witness)}};
}

core::Status write_json_evidence(UsbFlashSession& s, std::string_view name, const Value& record) {
  std::string text;
  try {
    // A throw from the serialiser becomes an ordinary failure, so run_usb_upgrade still reaches
    // its cleanup.
    text = core::json::write_compact(record);
  } catch (...) {
    return usb_run_failure("usb_backup_failed");
  }
  return write_evidence_file(s, name, text);
}

// The order is the protection here: identity, layout, backup and start record all come before the
// first erase, and a failed TRY leaves the device at the step it had reached. Cleanup after a
// failure belongs to run_usb_upgrade.
core::Status run_flash_procedure(UsbFlashSession& s) {
  const auto& material = *s.request->material;
  const FlashDigests& digests = s.request->digests;
  FlashLink& link = s.link;
  // Reported before the first event line; a refusal here ends the run before this function has
  // sent the device anything.
  TRY(s.request->progress(UsbProgress{"entering_bootloader", s.witness, true}));

  TRY(record_step(s, "entering_bootloader", std::nullopt, 0, std::nullopt));
  TRY(enter_loader(link));

  TRY(record_step(s, "uploading_loader", std::nullopt, material.loader_image.size(), digests.loader_sha256));
  TRY(upload_loader(link, material.loader_image));
  TRY(loader_handshake(link));

  TRY(record_step(s, "inspecting", std::nullopt, 0, std::nullopt));
  TRY(send_loader_command(link, "is", 0, 0, 0));
  TRY(read_command_status(link));
  TRY(send_loader_command(link, "rx", 0, 512, 0));
  const auto block = TRY(bulk_read_exact(link, 512));
  // The reply has arrived in full. run_usb_upgrade tries to return to the application after a
  // failure only while this flag is set.
  link.link_idle = true;
  TRY(send_loader_command(link, "rc", 0, 4, 0));
  const auto id = TRY(bulk_read_exact(link, 4));
  link.link_idle = true;
  // The id is taken from two sources and both must match. Only the low 24 bits count: 0xAB1840EF
  // and 0x001840EF are the same id.
  if ((core::le32(id.data()) & 0xFFFFFF) != kFlashIdentifier || (core::le32(&block[4]) & 0xFFFFFF) != kFlashIdentifier)
    return usb_run_failure("usb_layout_mismatch");
  const auto boot = TRY(read_flash(link, 0, kSectorBytes));
  const auto layout = TRY(read_flash(link, kSectorBytes, kSectorBytes));
  TRY(check_flash_layout(boot, layout, digests));

  TRY(record_step(s, "backing_up", std::nullopt, kAppRegionBytes, std::nullopt));
  const auto protected_before = TRY(read_protected_ranges(link));
  const auto image = TRY(read_flash(link, kAppRegionStart, kAppRegionBytes));
  // The device must already hold the package's image. The comparison ends with app_image, so
  // region bytes beyond it are not checked against the package; the size test comes first because
  // std::equal relies on it.
  if (material.app_image.size() != kUsbAppImageBytes || !std::equal(material.app_image.begin(), material.app_image.end(), image.begin()))
    return usb_run_failure("usb_same_image_required");
  // Both backups are on disk and read back before anything is erased.
  TRY(write_evidence_file(s, "protected-before.bin", as_text(protected_before)));
  TRY(write_evidence_file(s, "app-before.bin", as_text(image)));
  TRY(send_image_info(link, image));
  TRY(write_json_evidence(s, "flash-start.json", start_record(s, image, protected_before)));

  for (uint32_t i = 0; i < kUsbTotalSectors; ++i) {
    const uint32_t address = kAppRegionStart + kSectorBytes * i;
    // The data comes from the device's own readout, so bytes of the region beyond the package's
    // image are written back as they were.
    const auto sector = std::span(image).subspan(size_t{kSectorBytes} * i, kSectorBytes);
    const std::string sector_sha = core::sha256_hex(sector);
    // Set before the step is recorded, and so before the erase goes out. A crash in between leaves
    // a record that claims too much, not one that hides a started write.
    s.witness.array_mutation_started = true;
    TRY(record_step(s, "erasing", address, kSectorBytes, std::nullopt));
    TRY(send_loader_command(link, "es", 0, kSectorBytes, address));
    TRY(read_command_status(link));
    const auto erased = TRY(read_flash(link, address, kSectorBytes));
    // Erased flash reads as 0xFF; a single byte of 0xFE is enough to stop before programming.
    if (std::any_of(erased.begin(), erased.end(), [](uint8_t b) { return b != 0xFF; })) return usb_run_failure("usb_readback_failed");
    TRY(record_step(s, "programming", address, kSectorBytes, sector_sha));
    TRY(send_loader_command(link, "ws", 0, kSectorBytes, address));
    TRY(bulk_write(link, sector));
    TRY(read_command_status(link));
    const auto written = TRY(read_flash(link, address, kSectorBytes));
    if (!std::equal(written.begin(), written.end(), sector.begin(), sector.end())) return usb_run_failure("usb_readback_failed");
    // Raised only after the readback matched, so the count is 9 when the tenth sector's erase is
    // recorded.
    s.witness.verified_sectors = i + 1;
    // Same step and address as before the write, but this line and its progress report follow the
    // readback and carry the new count.
    TRY(record_step(s, "programming", address, kSectorBytes, sector_sha));
  }

  TRY(record_step(s, "verifying_image", std::nullopt, kAppRegionBytes, std::nullopt));
  // A second read of the whole region catches a sector that matched in the loop but was disturbed
  // by work on a later one.
  const auto after = TRY(read_flash(link, kAppRegionStart, kAppRegionBytes));
  // Saved before the comparison, so a mismatch leaves the bytes that caused it in the evidence
  // folder.
  TRY(write_evidence_file(s, "app-after.bin", as_text(after)));
  if (after != image) return usb_run_failure("usb_readback_failed");
  TRY(send_image_info(link, after));
  const auto protected_after = TRY(read_protected_ranges(link));
  TRY(write_evidence_file(s, "protected-after.bin", as_text(protected_after)));
  if (protected_after != protected_before) return usb_run_failure("usb_protected_range_changed");
  // Both flags and digests wait for both comparisons, so flash-verified.json is written only for a
  // run that passed them.
  s.witness.image_readback_verified = true;
  s.witness.protected_ranges_verified = true;
  s.witness.extent_sha256 = core::sha256_hex(after);
  s.witness.protected_sha256 = core::sha256_hex(protected_after);
  TRY(write_json_evidence(s, "flash-verified.json", verified_record(s)));

  TRY(record_step(s, "restarting", std::nullopt, kUsbAppImageBytes, digests.app_sha256));
  TRY(return_to_application(link));
  TRY(record_step(s, "waiting_release", std::nullopt, 0, std::nullopt));
  // False is not a failure: the run ends with a second waiting_release step and an OK status, and
  // the witness carries the open point. An error from the release does fail the run.
  s.witness.normal_return_verified = TRY(usb_release());
  TRY(record_step(s, s.witness.normal_return_verified ? "complete" : "waiting_release", std::nullopt, 0, std::nullopt));
  return {};
}

}  // namespace

// Checks the boot sector by digest and the layout sector by its head, its checksum and its digest.
// The checksum covers bytes 0 to 739 and is stored little-endian at 740; the digest covers the
// first 872 bytes, checksum included. The size test must stay ahead of the others, which index
// into the sector.
core::Status check_flash_layout(std::span<const uint8_t> boot, std::span<const uint8_t> layout, const FlashDigests& digests) {
  static constexpr uint8_t kLayoutHead[] = {'A', 'C', 'P', 'T', 0x01, 0x01, 0xE8, 0x02, 0x13, 0x00, 0x18, 0x00};
  if (core::sha256_hex(boot) != digests.boot_sha256 || layout.size() != kSectorBytes ||
      !std::equal(std::begin(kLayoutHead), std::end(kLayoutHead), layout.begin()) ||
      firmware_crc32(layout.first(740)) != core::le32(&layout[740]) || core::sha256_hex(layout.first(872)) != digests.layout_sha256)
    return usb_run_failure("usb_layout_mismatch");
  return {};
}

// Entry point for one run. The package is checked against the request's digests before the disk or
// the device is touched, so a wrong package leaves no evidence folder behind.
UsbWriteOutcome run_usb_upgrade(const UsbRunRequest& request) {
  const auto& material = *request.material;
  if (!is_hex_digest(request.binding_sha256) || material.app_image.size() != kUsbAppImageBytes ||
      core::sha256_hex(material.app_image) != request.digests.app_sha256 ||
      material.loader_image.size() != kUsbLoaderImageBytes || core::sha256_hex(material.loader_image) != request.digests.loader_sha256)
    return {usb_run_failure("usb_package_unsupported"), {}};
  UsbFlashSession s(*request.clock);
  s.request = &request;
  s.folder = request.evidence_folder;
  s.binding_sha256 = request.binding_sha256;
  const std::string last = s.folder.filename().string();
  // JSON text must be valid UTF-8, so a folder name that is not gives a null job_id.
  s.job_id = core::unicode::is_valid_utf8(last) ? Value(last) : Value(nullptr);
  if (auto created = create_evidence_folder(s); !created) return {created, {}};
  auto build = core::sha256_file_hex(request.program);
  if (!build) return {usb_run_failure("usb_backup_failed"), {}};
  s.build_sha256 = *build;
  s.link = FlashLink(*request.clock);

  core::Status result = run_flash_procedure(s);
  if (!result) {
    // After a failure the recorder goes back to its application only if the loader runs, no
    // transfer is pending, no return was requested yet and no erase was announced. Past that point
    // the application may be incomplete, so it stays in the loader. The session is closed either
    // way.
    if (s.link.loader_active && s.link.link_idle && !s.link.return_requested && !s.witness.array_mutation_started)
      (void)return_to_application(s.link);
    usb_close();
  }
  return {std::move(result), s.witness};
}

}  // namespace firmware_usb

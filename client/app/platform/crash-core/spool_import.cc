/*
 * Moves crash files from the spool's raw folder into one folder per report, each with a manifest
 * and an upload state. A run first copies in matching diagnostic reports from the user's library,
 * then imports the raw files in name order, and finally deletes expired session markers. Markers
 * have to outlive the import, because they tell which application version a crash file belongs to.
 * Reports are named by their contents' digest, so the same bytes lead to the same folder.
 */
#include "spool_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/digest.h"
#include "core/fs.h"
#include "core/owned_file.h"
#include "core/json.h"
#include "core/unicode.h"
#include "install_capture.h"
#include "spool_listing.h"

namespace calbrest_crash_core {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotAFile = "crash report must be a non-empty file";
constexpr std::string_view kTooLarge = "crash report exceeds the 256 MiB safety limit";
constexpr std::string_view kIntegrity = "crash report integrity verification failed";
// Seven days, measured from the marker's modification time.
constexpr auto kMarkerLifetime = std::chrono::seconds(604'800);

bool ends_with(std::string_view s, std::string_view tail) { return s.size() >= tail.size() && s.ends_with(tail); }

// The endings are case-sensitive. Other names, session markers among them, give nullopt and are
// not imported.
std::optional<CrashKind> raw_kind(std::string_view name) {
  if (ends_with(name, ".dmp")) return CrashKind::Minidump;
  if (ends_with(name, ".panic.txt")) return CrashKind::PanicLog;
  if (ends_with(name, ".ips")) return CrashKind::AppleDiagnostic;
  return std::nullopt;
}

// Follows symbolic links, so size, type and time are those of the target.
core::Result<struct stat> stat_following(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return core::fail(core::os_error_text(errno));
  return st;
}

core::Status copy_into(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return core::fail(core::os_error_text(ec.value()));
  return {};
}

// A file that is already gone counts as a failure too.
core::Status remove_file(const fs::path& p) {
  if (::unlink(p.c_str()) != 0) return core::fail(core::os_error_text(errno));
  return {};
}

// The context a session's crash file is filed with: the marker's identity as read (it describes a
// session that already ran, so it is not checked again), but never its spool, a path a file must not
// choose, nor an upload policy looser than the caller's.
CaptureContext session_context(const CaptureContext& given, const fs::path& marker) {
  // At most 1 MiB is read. A marker that cannot be read or decoded leaves the crash file with the
  // caller's context, so the report is still filed.
  auto text = core::fs::read_owned_file_or_set_aside(marker, "crash-session-marker", uint64_t{1} << 20, core::fs::kOwnedReadableByOthers);
  if (!text) return given;
  auto read = decode_context(*text);
  if (!read) return given;
  CaptureContext c = std::move(*read);
  c.spool_directory = given.spool_directory;
  // A marker with "always" under a caller with "ask" gives "ask"; a marker with "never" stays
  // "never" whatever the caller allows.
  c.upload_policy = stricter_policy(c.upload_policy, given.upload_policy);
  return c;
}

// Copies the diagnostic reports of the application's bundle ids into raw (failures skip one).
void collect_diagnostic_reports(const CaptureContext& context, const fs::path& raw) {
  const char* home = std::getenv("HOME");
  // Without bundle ids nothing could match, and without HOME there is no folder to look in.
  if (context.macos_bundle_ids.empty() || home == nullptr) return;
  std::error_code ec;
  fs::directory_iterator it(fs::path(home) / "Library/Logs/DiagnosticReports", ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path path = it->path();
    if (path.extension() != ".ips") continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::string line;
    // The first line of an .ips file is a JSON header of its own, so the rest of the report need
    // not be read to find the bundle id.
    std::getline(in, line);
    if (in.bad() || !core::unicode::is_valid_utf8(line)) continue;
    auto header = core::json::parse(line);
    if (!header || !header->is_object()) continue;
    const auto& id = core::json::member(*header, "bundleID");
    if (!id.is_string()) continue;
    const auto& ids = context.macos_bundle_ids;
    if (std::find(ids.begin(), ids.end(), id.get_ref<const std::string&>()) == ids.end()) continue;
    const fs::path dest = raw / path.filename();
    std::error_code exists_ec;
    (void)fs::status(dest, exists_ec);
    // No error means the name is already taken in raw, and that file is kept. The source stays in
    // the library, so a later run copies it again after its import; the equal digest then leads to
    // the report already filed.
    if (!exists_ec) continue;
    (void)copy_into(path, dest);
  }
}

}  // namespace

// The system's own text for a failing open or read, without a path prefix: callers pass it on as is.
core::Result<std::string> hash_file(const fs::path& path) {
  // O_NONBLOCK keeps the open from waiting when the path is a named pipe.
  core::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return core::fail(core::os_error(errno));
  core::Sha256 h;
  // Read in pieces of 128 KiB, so memory use does not grow with the size of the report.
  std::vector<uint8_t> buf(131'072);
  for (;;) {
    const ssize_t got = ::read(fd.get(), buf.data(), buf.size());
    if (got < 0) return core::fail(core::os_error(errno));
    if (got == 0) break;
    h.update(std::span<const uint8_t>(buf.data(), static_cast<size_t>(got)));
  }
  return h.finish_hex();
}

// Compares the size first, which spares hashing a file that cannot match. Both mismatches give the
// same message, while a failing stat or read keeps the system's own text.
core::Status verify_report_file(const fs::path& path, const CrashManifest& manifest) {
  const struct stat st = TRY(stat_following(path));
  if (static_cast<uint64_t>(st.st_size) != manifest.size_bytes) return core::fail(std::string(kIntegrity));
  if (TRY(hash_file(path)) != manifest.sha256) return core::fail(std::string(kIntegrity));
  return {};
}

// Imports by copying, so the caller's file stays where it is.
core::Result<PendingReport> import_report(const CaptureContext& context, const fs::path& file, CrashKind kind,
                                          const core::Clock& clock) {
  TRY(validate_context(context));
  TRY(prepare_directories(context.spool_directory));
  return import_report_internal(context, file, kind, /*move=*/false, clock);
}

// Neither checks the context nor prepares the spool; both callers here do that beforehand. With
// `move` set the source leaves its place, also when its report is already filed.
core::Result<PendingReport> import_report_internal(const CaptureContext& context, const fs::path& file, CrashKind kind,
                                                   bool move, const core::Clock& clock) {
  // Taken before the file is moved or copied, because the creation time below comes from it and a
  // copy would carry a new time.
  const struct stat st = TRY(stat_following(file));
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return core::fail(std::string(kNotAFile));
  const auto size = static_cast<uint64_t>(st.st_size);
  // A file of exactly kMaxReportBytes is still accepted.
  if (size > kMaxReportBytes) return core::fail(std::string(kTooLarge));
  const std::string digest = TRY(hash_file(file));
  // Half of the 64 hex digits of the SHA-256 serve as the id; the manifest keeps the full digest
  // for verification.
  const std::string id = digest.substr(0, 32);
  const fs::path folder = report_folder(context.spool_directory, id);

  std::error_code ec;
  (void)fs::status(folder, ec);
  if (!ec) {
    if (move) TRY(remove_file(file));
    return read_report(folder);
  }
  fs::create_directories(folder, ec);
  if (ec) return core::fail(core::os_error_text(ec.value()));
  const std::string file_name = "report." + std::string(kind_extension(kind));
  const fs::path dest = folder / file_name;
  if (move) {
    // A rename fails across file systems, for instance. The fallback deletes the source after the
    // copy has succeeded, so a failed copy leaves it in place.
    if (::rename(file.c_str(), dest.c_str()) != 0) {
      TRY(copy_into(file, dest));
      TRY(remove_file(file));
    }
  } else {
    TRY(copy_into(file, dest));
  }

  // Whole milliseconds: 5 s and 250,000,000 ns give 5250.
  const int64_t mtime_ms = int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  const uint64_t now = TRY(now_epoch_ms(clock));
  PendingReport report;
  CrashManifest& m = report.manifest;
  m.report_id = id;
  m.app_id = context.app_id;
  m.app_version = context.app_version;
  m.environment = context.environment;
  m.platform = context.platform;
  m.architecture = context.architecture;
  m.installation_id = context.installation_id;
  m.kind = kind;
  // A time before 1970 is negative and would wrap to a huge unsigned number, so the current time
  // stands in for it.
  m.created_at_epoch_ms = st.st_mtim.tv_sec >= 0 ? static_cast<uint64_t>(mtime_ms) : now;
  m.file_name = file_name;
  m.size_bytes = size;
  m.sha256 = digest;
  m.upload_policy = context.upload_policy;
  TRY(write_json(folder / "manifest.json", m));
  // The upload state has not been touched since `report` was created, so a new report starts with
  // its default.
  TRY(write_json(folder / "upload-state.json", report.upload));
  return report;
}

core::Result<std::vector<PendingReport>> reconcile(const CaptureContext& context, const core::Clock& clock) {
  TRY(validate_context(context));
  TRY(prepare_directories(context.spool_directory));
  const fs::path raw = context.spool_directory / "raw";
  collect_diagnostic_reports(context, raw);

  // The names are collected before anything is imported, because importing takes files out of raw
  // and a directory iterator does not promise what it shows after such changes.
  std::vector<std::pair<std::string, CrashKind>> crash_files;
  {
    std::error_code ec;
    fs::directory_iterator it(raw, ec);
    if (ec) return core::fail(core::os_error_text(ec.value()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return core::fail(core::os_error_text(ec.value()));
      std::string name = it->path().filename().string();
      if (!core::unicode::is_valid_utf8(name)) continue;
      auto kind = raw_kind(name);
      std::error_code kind_ec;
      if (kind && it->is_regular_file(kind_ec)) crash_files.emplace_back(std::move(name), *kind);
    }
  }
  // Directory order is unspecified; sorting makes the order of import and of the returned list
  // repeatable.
  std::sort(crash_files.begin(), crash_files.end());

  std::vector<PendingReport> imported;
  for (const auto& [name, kind] : crash_files) {
    CaptureContext used = context;
    // Apple diagnostics are collected by bundle id and carry no session name, so they are filed
    // with the caller's context.
    if (kind != CrashKind::AppleDiagnostic) {
      const std::string_view ending = kind == CrashKind::Minidump ? ".dmp" : ".panic.txt";
      // Cutting the ending yields the session's name: "session-7-42.dmp" becomes "session-7-42",
      // whose marker is "session-7-42.session.json".
      const std::string stem = name.substr(0, name.size() - ending.size());
      used = session_context(context, raw / (stem + ".session.json"));
    }
    // The first file that does not import ends the run: the ones before stay imported, it and
    // the rest stay in the raw folder, and no marker goes.
    imported.push_back(TRY(import_report_internal(used, raw / name, kind, /*move=*/true, clock)));
  }

  const auto now = clock.wall_now();
  const auto epoch = core::Clock::WallTime{};
  // The cutoff does not go below the epoch: a clock at day 10 gives day 3, one at day 5 gives day
  // 0.
  const auto cutoff = now - epoch > kMarkerLifetime ? now - kMarkerLifetime : epoch;
  std::error_code ec;
  fs::directory_iterator it(raw, ec);
  if (ec) return core::fail(core::os_error_text(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return core::fail(core::os_error_text(ec.value()));
    const std::string name = it->path().filename().string();
    // 13 is the length of ".session.json".
    if (!core::unicode::is_valid_utf8(name) || name.size() < 13 || !name.ends_with(".session.json")) continue;
    struct stat st {};
    // A marker that cannot be examined, for example because it has just vanished, is passed over
    // and does not end the run.
    if (::stat(it->path().c_str(), &st) != 0) continue;
    const auto mtime = epoch + std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    // A marker exactly at the cutoff stays. Unlike a failed stat, a failed deletion ends the run
    // with its error.
    if (mtime < cutoff) TRY(remove_file(it->path()));
  }
  // A failed increment can leave the iterator at its end, which stops the loop before the check
  // inside it runs.
  if (ec) return core::fail(core::os_error_text(ec.value()));
  return imported;
}

}  // namespace calbrest_crash_core

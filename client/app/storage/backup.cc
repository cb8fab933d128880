/*
 * Copies the live database into a temporary file through SQLite, flushes that file to disk and
 * then renames it over the previous backup, so the final name is not given to a half-written copy.
 * Later opens count themselves in schema_migrations, and from the second counted open on, a backup
 * that is old enough is deleted and the deletion journaled. Housekeeping errors on that path are
 * swallowed, while errors in making a backup are returned to the caller.
 */
#include "storage/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include <sqlite3.h>

#include "core/fault.h"
#include "core/fs.h"
#include "core/journal.h"
#include "core/time.h"
#include "core/unicode.h"
#include "storage/schema.h"

namespace storage {
namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return core::os_error_text(err); }

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

std::optional<fs::file_time_type::duration> age_of_mtime(const fs::path& p, const core::Clock& clock) {
  // No value means "do not prune": a missing file, anything but a regular file, and a modification
  // time ahead of the clock all end up there, because the caller deletes only when it gets an age.
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  auto age = clock.wall_now() - mtime;
  if (age < std::chrono::system_clock::duration::zero()) return std::nullopt;  // in the future: keep
  return std::chrono::duration_cast<fs::file_time_type::duration>(age);
}

}  // namespace

void remove_backup_temp_files(const fs::path& dir) {
  for (std::string_view name : {kPreV1BackupTemp, kResidualBackupTemp}) {
    for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
      remove_quietly(dir / (std::string(name) + std::string(suffix)));
    }
  }
}

core::Status backup_database(const fs::path& dir, Connection& conn, std::string_view temp_name,
                             std::string_view final_name, const core::Clock& clock) {
  const fs::path temp = dir / temp_name;
  const fs::path final_path = dir / final_name;
  // VACUUM INTO refuses a target that already holds data, so leftovers of an interrupted run have
  // to go first.
  remove_backup_temp_files(dir);
  const std::string temp_text = temp.string();
  if (!core::unicode::is_valid_utf8(temp_text)) return core::fail("Workspace backup path is not valid UTF-8");

  // Failures after this point return through here, so the temporary files are gone before the
  // caller sees the error. Only the VACUUM step passes `full`; operating-system errors carry just
  // their text.
  auto fail_clean = [&](std::string message, bool full = false) -> core::Status {
    remove_backup_temp_files(dir);
    if (full) return core::fail(std::move(message), std::string(kBackupDiskFull));
    return core::fail(std::move(message));
  };
  auto fail_os = [&](int err) { return fail_clean(os_error(err)); };

  if (auto err = core::fault::hit("storage.backup.vacuum")) return fail_os(*err);
  {
    // SQLite rejects VACUUM inside an open transaction, so the caller must not have begun one. The
    // block ends the statement before the file is opened below.
    auto st = conn.prepare("VACUUM INTO ?1");
    if (!st) return fail_clean(st.error().message);
    if (auto b = st->bind_text(1, temp_text); !b) return fail_clean(b.error().message);
    // SQLite words a full disk its own way; its result code is what says so.
    if (auto r = st->execute(); !r) return fail_clean(r.error().message, (conn.last_error_code() & 0xff) == SQLITE_FULL);
  }

  off_t size = 0;
  {
    core::fs::UniqueFd fd(::open(temp.c_str(), O_RDWR | O_CLOEXEC));
    int open_err = fd ? 0 : errno;
    if (auto err = core::fault::hit("storage.backup.open")) open_err = *err;
    if (open_err != 0) return fail_os(open_err);
    // The contents must be durable before the rename. Otherwise a crash could leave the final name
    // on incomplete data after the older backup was already replaced.
    int sync_err = ::fsync(fd.get()) == 0 ? 0 : errno;
    if (auto err = core::fault::hit("storage.backup.fsync")) sync_err = *err;
    if (sync_err != 0) return fail_os(sync_err);
    struct stat st {};
    bool have_size = ::fstat(fd.get(), &st) == 0;
    if (core::fault::hit("storage.backup.size")) have_size = false;
    // A failed fstat counts as size 0 and so fails as an empty backup.
    size = have_size ? st.st_size : 0;
  }
  if (size <= 0) return fail_clean("Pre-migration backup file is empty");

  static constexpr std::array<int, 9> kWaitsMs = {50, 100, 150, 200, 250, 300, 350, 400, 450};
  int rename_err = 0;
  // Ten attempts with nine waits between them, 50 + 100 + ... + 450 = 2250 ms; the last failure is
  // not followed by a wait.
  for (size_t attempt = 0; attempt <= kWaitsMs.size(); ++attempt) {
    if (auto err = core::fault::hit("storage.backup.rename")) {
      rename_err = *err;
    } else {
      rename_err = ::rename(temp.c_str(), final_path.c_str()) == 0 ? 0 : errno;
    }
    if (rename_err == 0) break;
    if (attempt < kWaitsMs.size()) clock.sleep_for(std::chrono::milliseconds(kWaitsMs[attempt]));
  }
  if (rename_err != 0) return fail_os(rename_err);
  (void)core::fs::fsync_dir(final_path.parent_path());
  return {};
}

void remove_backup_file(const fs::path& path, std::string_view kind, std::string_view reason_code) {
  struct stat st {};
  // The size has to be read before the removal, since the journal entry reports it.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  std::error_code ec;
  bool removed = fs::remove(path, ec) && !ec;
  nlohmann::json fields{{"kind", kind}, {"bytes", static_cast<uint64_t>(st.st_size)}};
  if (removed) {
    fields["outcome"] = "success";
    fields["reason_code"] = reason_code;
  } else {
    fields["outcome"] = "failed";
    fields["reason_code"] = "cleanup_failed";
  }
  runtime_journal::record("workspace", "database_backup_cleanup", std::move(fields));
}

void remove_pre_v1_backups(const fs::path& dir, std::string_view reason_code) {
  remove_backup_file(dir / kPreV1Backup, kPreV1BackupKind, reason_code);
  remove_backup_file(dir / kResidualBackup, kResidualBackupKind, reason_code);
}

void record_healthy_open(const fs::path& dir, Connection& conn, const core::Clock& clock) {
  struct stat st {};
  if (::stat((dir / "voice.sqlite3").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  (void)ensure_healthy_opens_column(conn);

  std::string applied_at;
  int64_t prior = 0;
  {
    auto q = conn.prepare("SELECT applied_at, healthy_opens FROM schema_migrations WHERE version = ?1");
    if (!q || !q->bind_int64(1, kCurrentSchemaVersion)) return;
    auto row = q->step();
    if (!row || !*row) return;
    applied_at = q->text(0);
    // The count before this open is what decides: the first open reads 0, raises it to 1 and stops
    // below; the second reads 1 and may prune.
    prior = q->int64(1);
  }
  if (auto up = conn.prepare("UPDATE schema_migrations SET healthy_opens = healthy_opens + 1 WHERE version = ?1")) {
    if (up->bind_int64(1, kCurrentSchemaVersion)) (void)up->execute();
  }
  if (prior < 1) return;

  // An applied_at that cannot be parsed leaves this true, so the file's own age alone decides.
  bool migration_old = true;
  if (auto applied = core::parse_rfc3339(applied_at)) {
    auto since = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now() - *applied);
    // Whole seconds above 604,799 means at least 604,800, which is seven days.
    migration_old = since.count() > 604'799;
  }
  auto expired = [&](const fs::path& p) {
    auto age = age_of_mtime(p, clock);
    return age && *age >= kBackupRetention;
  };
  if (migration_old && expired(dir / kPreV1Backup)) {
    remove_backup_file(dir / kPreV1Backup, kPreV1BackupKind, "retention_expired");
  }
  // The migration's age is not asked here: a repeated run keeps the first applied_at, so only the
  // file's age tells how old this backup is.
  if (expired(dir / kResidualBackup)) {
    remove_backup_file(dir / kResidualBackup, kResidualBackupKind, "retention_expired");
  }
}

}  // namespace storage

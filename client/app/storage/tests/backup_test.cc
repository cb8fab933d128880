/*
 * Checks how backup copies of the workspace database are written, removed and pruned by age. The
 * tests share a connection to a database with the core schema and one record, a temporary
 * directory, and a manual clock that lets waits and ages be set instead of spent. A typical test
 * places files or arms a named fault, calls a backup function, then looks at the directory, the
 * error text, the recorded events or the healthy_opens counter. A fault is armed only while its
 * scoped object lives, so that object has to span the call it targets.
 */
#include "storage/backup.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>

#include "core/fault.h"
#include "core/time.h"
#include "storage/schema.h"
#include "storage_fixture.h"

namespace storage {
namespace {

using namespace std::chrono_literals;

class BackupTest : public test::WorkspaceFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ensure_core_schema(conn()));
    exec("INSERT INTO records VALUES ('a', 'preferences', '{}')");
  }
  void touch(std::string_view name, std::string_view bytes = "x") {
    std::ofstream(dir_.file(name)) << bytes;
  }
  // Sets access and modification time to whole seconds. The dropped fraction makes a file look
  // less than one second older than asked, so an age of 604,799 s in the pruning test still stays
  // under 604,800.
  void set_mtime(std::string_view name, core::Clock::WallTime t) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    struct timeval tv[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimes(dir_.file(name).c_str(), tv), 0);
  }
  bool exists(std::string_view name) { return std::filesystem::exists(dir_.file(name)); }
  core::ManualClock clock_;
};

TEST_F(BackupTest, WritesAConsistentCopyAndReplacesAnOlderOne) {
  // These bytes are not a database, so the row count at the end can only work if the old backup
  // was really replaced.
  touch(kPreV1Backup, "stale");
  touch(std::string(kPreV1BackupTemp) + "-wal");
  exec("BEGIN; INSERT INTO records VALUES ('b', 'preferences', '{}');");  // uncommitted: not in the copy
  // Stays open through the backup, so the copy is made while a second connection has the file
  // open.
  auto writer2 = Connection::open(db_path().string());
  ASSERT_TRUE(writer2);
  exec("COMMIT");
  ASSERT_TRUE(backup_database(dir_.path(), conn(), kPreV1BackupTemp, kPreV1Backup, clock_));
  EXPECT_FALSE(exists(std::string(kPreV1BackupTemp) + "-wal"));
  EXPECT_FALSE(exists(kPreV1BackupTemp));
  // Read-only also means no creation: a missing backup fails here instead of being opened as a
  // new, empty database.
  auto copy = Connection::open(dir_.file(kPreV1Backup).string(), {.read_only = true});
  ASSERT_TRUE(copy);
  // Record 'a' from SetUp plus 'b', which was committed before the copy began.
  EXPECT_EQ(copy->query_int64("SELECT count(*) FROM records").value(), 2);
}

TEST_F(BackupTest, FailuresLeaveNoTemporaryFile) {
  struct Case {
    const char* point;
    int err;
    std::string message;
  };
  // One case for each of four fault points. The size case expects a message of its own rather than
  // the text of EIO, so there the errno only serves to arm the point.
  for (const Case& c : {Case{"storage.backup.vacuum", ENOSPC, "No space left on device (os error 28)"},
                        Case{"storage.backup.open", EACCES, "Permission denied (os error 13)"},
                        Case{"storage.backup.fsync", EIO, "Input/output error (os error 5)"},
                        Case{"storage.backup.size", EIO, "Pre-migration backup file is empty"}}) {
    core::fault::Scoped fault(c.point, c.err);
    auto r = backup_database(dir_.path(), conn(), kPreV1BackupTemp, kPreV1Backup, clock_);
    ASSERT_FALSE(r) << c.point;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_FALSE(exists(kPreV1BackupTemp)) << c.point;
    // The final name must not appear either: a failed copy never gets as far as the rename.
    EXPECT_FALSE(exists(kPreV1Backup)) << c.point;
  }
}

// The temporary path goes to SQLite as text, so it must be well-formed UTF-8: no stray bytes,
// surrogates or overlong forms.
TEST_F(BackupTest, RefusesATemporaryPathThatIsNotUtf8) {
  // 0xff occurs nowhere in UTF-8, ed a0 80 would encode the surrogate U+D800, and c0 af is an
  // overlong form of '/'.
  for (std::string name : {"bad-\xff.tmp", "bad-\xed\xa0\x80.tmp", "bad-\xc0\xaf.tmp"}) {
    auto r = backup_database(dir_.path(), conn(), name, kPreV1Backup, clock_);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message, "Workspace backup path is not valid UTF-8");
  }
  EXPECT_FALSE(exists(kPreV1Backup));
  // c3 a9 is a well-formed two-byte character, so the check turns away malformed bytes and not
  // everything outside ASCII.
  EXPECT_TRUE(backup_database(dir_.path(), conn(), "caf\xc3\xa9.tmp", kPreV1Backup, clock_));
  EXPECT_TRUE(exists(kPreV1Backup));
}

TEST_F(BackupTest, RenameIsTriedTenTimesOverAbout2250ms) {
  const auto start = clock_.mono_now();
  // Arms arrivals 1 to 10, which covers every attempt the rename gets.
  core::fault::Scoped fault("storage.backup.rename", EBUSY, 1, 10);
  auto r = backup_database(dir_.path(), conn(), kResidualBackupTemp, kResidualBackup, clock_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Device or resource busy (os error 16)");
  EXPECT_EQ(core::fault::hits("storage.backup.rename"), 10);
  // The waits between attempts pass on the manual clock, so their sum can be compared exactly and
  // costs no real time.
  EXPECT_EQ(clock_.mono_now() - start, 2250ms);
  EXPECT_FALSE(exists(kResidualBackupTemp));
}

TEST_F(BackupTest, RenameSucceedsOnALaterAttempt) {
  // Nine failures leave just the tenth and last attempt to succeed, one less than in the test
  // above.
  core::fault::Scoped fault("storage.backup.rename", EBUSY, 1, 9);
  ASSERT_TRUE(backup_database(dir_.path(), conn(), kResidualBackupTemp, kResidualBackup, clock_));
  EXPECT_TRUE(exists(kResidualBackup));
}

TEST_F(BackupTest, RemovalReportsKindBytesAndReason) {
  touch(kPreV1Backup, "12345");
  std::filesystem::create_directory(dir_.file(kResidualBackup));  // a directory is left alone
  remove_pre_v1_backups(dir_.path(), "permanent_delete");
  EXPECT_FALSE(exists(kPreV1Backup));
  EXPECT_TRUE(exists(kResidualBackup));
  auto ev = events("database_backup_cleanup");
  ASSERT_EQ(ev.size(), 1u);
  // The whole object is compared, so an added or missing field fails too. The 5 is the length of
  // "12345".
  EXPECT_EQ(ev[0].fields, (nlohmann::json{{"kind", "pre_v1_backup"}, {"bytes", 5}, {"outcome", "success"},
                                          {"reason_code", "permanent_delete"}}));
  remove_pre_v1_backups(dir_.path(), "permanent_delete");
  EXPECT_EQ(events("database_backup_cleanup").size(), 1u) << "nothing to remove, nothing recorded";
}

TEST_F(BackupTest, HealthyOpensPruneOnlyAfterTheSecondCountedOpenAndSevenDays) {
  clock_.set_wall(std::chrono::system_clock::now());
  // The migration is dated now with a count of 0, so both the count and the age start below their
  // limits.
  exec("INSERT INTO schema_migrations(version, applied_at, app_version, healthy_opens) VALUES (1, '" +
       core::format_rfc3339(clock_.wall_now()) + "', '0.2.1', 0)");
  touch(kPreV1Backup);
  touch(kResidualBackup);
  set_mtime(kPreV1Backup, clock_.wall_now());
  set_mtime(kResidualBackup, clock_.wall_now());

  record_healthy_open(dir_.path(), conn(), clock_);  // 0 -> 1, no pruning
  EXPECT_EQ(count("SELECT healthy_opens FROM schema_migrations"), 1);
  // Seven days are 604,800 s. One second short of that, the second counted open meets the count
  // but not the age.
  clock_.set_wall(clock_.wall_now() + 604'799s);
  record_healthy_open(dir_.path(), conn(), clock_);  // too young
  EXPECT_TRUE(exists(kPreV1Backup));
  EXPECT_TRUE(exists(kResidualBackup));
  clock_.set_wall(clock_.wall_now() + 1s);
  record_healthy_open(dir_.path(), conn(), clock_);
  // Opens that prune nothing are counted as well: 0 + 3 = 3.
  EXPECT_EQ(count("SELECT healthy_opens FROM schema_migrations"), 3);
  EXPECT_FALSE(exists(kPreV1Backup));
  EXPECT_FALSE(exists(kResidualBackup));
  auto ev = events("database_backup_cleanup");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].fields["reason_code"], "retention_expired");
  EXPECT_EQ(ev[1].fields["kind"], "pre_v1_residual_backup");
}

TEST_F(BackupTest, TheFirstCountedOpenNeverPrunesHoweverOldTheBackups) {
  clock_.set_wall(std::chrono::system_clock::now());
  exec("INSERT INTO schema_migrations(version, applied_at, app_version, healthy_opens) VALUES (1, '" +
       core::format_rfc3339(clock_.wall_now() - 30 * 24h) + "', '0.2.1', 0)");
  for (std::string_view name : {kPreV1Backup, kResidualBackup}) {
    touch(name);
    set_mtime(name, clock_.wall_now() - 30 * 24h);
  }
  record_healthy_open(dir_.path(), conn(), clock_);
  EXPECT_TRUE(exists(kPreV1Backup));
  EXPECT_TRUE(exists(kResidualBackup));
  EXPECT_TRUE(events("database_backup_cleanup").empty());
  // The clock has not moved since the previous call. Only the count went from 1 to 2, so the count
  // alone had held pruning back.
  record_healthy_open(dir_.path(), conn(), clock_);
  EXPECT_FALSE(exists(kPreV1Backup));
  EXPECT_FALSE(exists(kResidualBackup));
}

TEST_F(BackupTest, ResidualBackupIgnoresARecentMigrationButMainBackupWaits) {
  clock_.set_wall(std::chrono::system_clock::now());
  // Starting at 1 makes the next open the second counted one, which leaves age as the only thing
  // that can keep a file.
  exec("INSERT INTO schema_migrations(version, applied_at, app_version, healthy_opens) VALUES (1, '" +
       core::format_rfc3339(clock_.wall_now()) + "', '0.2.1', 1)");
  touch(kPreV1Backup);
  touch(kResidualBackup);
  set_mtime(kPreV1Backup, clock_.wall_now() - 30 * 24h);
  set_mtime(kResidualBackup, clock_.wall_now() - 30 * 24h);
  record_healthy_open(dir_.path(), conn(), clock_);
  EXPECT_TRUE(exists(kPreV1Backup)) << "the migration itself is not 7 days old";
  EXPECT_FALSE(exists(kResidualBackup));
  // A future modification time keeps a file.
  exec("UPDATE schema_migrations SET applied_at = 'garbage'");
  // One hour ahead of the manual clock gives the file a negative age.
  set_mtime(kPreV1Backup, clock_.wall_now() + 1h);
  record_healthy_open(dir_.path(), conn(), clock_);
  EXPECT_TRUE(exists(kPreV1Backup));
}

TEST_F(BackupTest, AddsTheHealthyOpensColumnToOldLedgers) {
  // SetUp already made the current table, so it is replaced by the older layout without
  // healthy_opens.
  exec("DROP TABLE schema_migrations");
  exec("CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL, app_version TEXT NOT NULL)");
  exec("INSERT INTO schema_migrations VALUES (1, 'x', '0.1')");
  record_healthy_open(dir_.path(), conn(), clock_);
  // The column is added and the open counted in the same call, so the old row ends at 1.
  EXPECT_EQ(count("SELECT healthy_opens FROM schema_migrations"), 1);
}

}  // namespace
}  // namespace storage

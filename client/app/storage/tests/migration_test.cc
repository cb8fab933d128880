/*
 * Runs open_or_migrate on workspace files in different starting states: new, version 0, version 1
 * with leftover memo rows, unsupported versions and missing columns. The tests build a state with
 * SQL, open it, then compare tables, backup files, recorded events and the returned error. Where a
 * failed open must leave the data as it was, a dump or the raw bytes taken beforehand are compared
 * with those afterwards. Failures come from scoped fault points, a substitute SQLite file layer, a
 * trigger or a second process. The closing tests cover the timestamp comparison and the dialog
 * texts and need no database.
 */
#include "storage/migration.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "core/fault.h"
#include "storage/backup.h"
#include "storage/schema.h"
#include "storage_fixture.h"

namespace storage {
namespace {

class MigrationTest : public test::WorkspaceFixture {
 protected:
  // Opens through the fixture's connection with the manual clock. Unless the test brings its own
  // free_space, 1 TiB is reported, so the result does not depend on the disk of the machine
  // running the test.
  OpenResult open(MigrationEnv env = {}) {
    env.clock = &clock_;
    if (!env.free_space) env.free_space = [](const std::filesystem::path&) { return std::optional<uint64_t>(1ull << 40); };
    return open_or_migrate(dir_.path(), conn(), env);
  }
  // Four memo rows and one other record. m1 and m2 can be migrated; "bad" is cut-off JSON and
  // "arr" is valid JSON but no object, so both end in quarantine. The trailing numbers are the
  // rowids that must come back as seq. Tests rely on these totals: 4 source rows, 2 migrated, 2
  // quarantined.
  void legacy_fixture() {
    make_legacy_file();
    legacy_record("pref", "preferences", R"({"theme":"dark"})");
    legacy_record("m1", "memo", R"({"id":"m1","title":"one","updated_at":"2024-01-01T00:00:00Z","segments":[{"text":"hi"}]})", 10);
    legacy_record("m2", "memo", R"({"id":"other","title":"two"})", 20);
    legacy_record("bad", "memo", R"({"id":)", 30);
    legacy_record("arr", "memo", R"([1,2])", 40);
  }
  core::ManualClock clock_;
};

TEST_F(MigrationTest, NewFileGetsVersionOneSilently) {
  auto r = open();
  ASSERT_TRUE(r) << r.error().display_text();
  EXPECT_FALSE(r->migrated);
  EXPECT_EQ(count("PRAGMA user_version"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM schema_migrations WHERE version = 1 AND healthy_opens = 0 AND app_version = '0.2.1'"), 1);
  // The prefix leaves out the indexes SQLite makes by itself for keys, whose names start with
  // sqlite_autoindex.
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"), 9);
  EXPECT_TRUE(capture_.sink().entries().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.file("voice.sqlite3.pre-v1.bak")));
  // A plain version-1 open afterwards changes nothing.
  const std::string before = dump();
  ASSERT_TRUE(open());
  EXPECT_EQ(dump(), before);
}

TEST_F(MigrationTest, NewerOrNegativeVersionsAreRefusedAndLeftByteIdentical) {
  // 2 is the first version above the supported one, 7 is further off, and -1 takes the separate
  // branch for negative numbers.
  for (int v : {2, 7, -1}) {
    // Each version gets a directory of its own, so the entry count at the end sees only what this
    // open left behind.
    vtest::TempDir dir;
    const auto path = dir.file("voice.sqlite3");
    {
      auto c = Connection::open(path.string());
      ASSERT_TRUE(c->exec("CREATE TABLE records(id TEXT PRIMARY KEY, kind TEXT NOT NULL, payload TEXT NOT NULL);"
                          "INSERT INTO records VALUES ('m', 'memo', '{}'); PRAGMA user_version = " + std::to_string(v)));
    }
    // Read after the writing connection has gone out of scope, so the bytes are those of a closed
    // database.
    const std::string bytes = file_bytes(path);
    // Drops the events of the previous version; otherwise the check for exactly one event would
    // fail from the second round on.
    capture_.sink().clear();
    auto c = Connection::open(path.string());
    auto r = open_or_migrate(dir.path(), *c);
    ASSERT_FALSE(r);
    auto ev = events("database_schema_unsupported");
    ASSERT_EQ(ev.size(), 1u);
    if (v >= 2) {
      EXPECT_EQ(r.error(), DatabaseOpenError::schema_too_new(v));
      EXPECT_EQ(r.error().display_text(), "Workspace database schema v" + std::to_string(v) +
                                              " is newer than supported v1. Please update Vesperlyn.");
      EXPECT_EQ(ev[0].fields, (nlohmann::json{{"schema", v}, {"outcome", "failed"}, {"reason_code", "schema_too_new"}}));
    } else {
      EXPECT_EQ(r.error().reason_code, "schema_mismatch");
      EXPECT_EQ(r.error().detail, "Unsupported negative schema version -1");
      // The event reports a negative version as 0, while the error detail keeps the real -1.
      EXPECT_EQ(ev[0].fields["schema"], 0);
    }
    // Closing can still write to the file or remove side files, so the comparison waits until it
    // is done.
    c->close();
    EXPECT_EQ(file_bytes(path), bytes);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no backup, no side file";
  }
}

TEST_F(MigrationTest, VersionZeroMigrationKeepsRowidsAndQuarantinesCorruptPayloads) {
  legacy_fixture();
  auto r = open();
  ASSERT_TRUE(r) << r.error().display_text();
  EXPECT_TRUE(r->migrated);
  EXPECT_TRUE(std::filesystem::exists(dir_.file("voice.sqlite3.pre-v1.bak")));
  EXPECT_EQ(count("PRAGMA user_version"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM records WHERE kind = 'memo'"), 0);
  // Only the preferences record stays in this table; the four memo rows have moved out.
  EXPECT_EQ(count("SELECT count(*) FROM records"), 1);
  EXPECT_EQ(text("SELECT group_concat(seq || '=' || id) FROM (SELECT * FROM memo_meta ORDER BY seq)"), "10=m1,20=m2");
  // The payload of m2 says "other", but the id of the row wins and is written into the metadata.
  EXPECT_EQ(text("SELECT json_extract(meta_json, '$.id') FROM memo_meta WHERE seq = 20"), "m2");
  EXPECT_EQ(count("SELECT count(*) FROM memo_bodies"), 2);
  EXPECT_EQ(text("SELECT json_extract(body_json, '$.segments[0].text') FROM memo_bodies WHERE memo_id = 'm1'"), "hi");
  // Quarantine keeps the payload text unchanged, including the broken JSON, so nothing is lost.
  EXPECT_EQ(text("SELECT group_concat(id || ':' || reason || ':' || raw_payload, ' ') FROM "
                 "(SELECT * FROM memo_quarantine ORDER BY id)"),
            R"(arr:corrupt_json:[1,2] bad:corrupt_json:{"id":)");

  auto started = events("database_migration_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].fields["stage"], "v0_to_v1");
  // Counts the memo rows m1, m2, bad and arr; the preferences record is not part of the migration.
  EXPECT_EQ(started[0].fields["count"], 4);
  EXPECT_EQ(started[0].fields["schema"], 0);
  auto finished = events("database_migration_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].fields["outcome"], "success");
  EXPECT_EQ(finished[0].fields["reason_code"], "quarantined");
  EXPECT_EQ(finished[0].fields["count"], 2);
  EXPECT_EQ(finished[0].fields["schema"], 1);
  // The shared id is what ties a finish event to its start.
  EXPECT_EQ(finished[0].fields["operation_id"], started[0].fields["operation_id"]);
}

TEST_F(MigrationTest, VersionZeroFileWithOnlyOtherRecordsStillRunsTheMigration) {
  make_legacy_file();
  legacy_record("pref", "preferences", "{}");
  auto r = open();
  ASSERT_TRUE(r);
  // The version number decides, not the presence of memos: with none to move, the file still goes
  // from 0 to 1 and counts as migrated.
  EXPECT_TRUE(r->migrated);
  EXPECT_EQ(events("database_migration_started").at(0).fields["count"], 0);
  EXPECT_EQ(events("database_migration_finished").at(0).fields["reason_code"], "complete");
  EXPECT_EQ(count("PRAGMA user_version"), 1);
}

TEST_F(MigrationTest, ResidualRecoveryKeepsTheNewerMemo) {
  ASSERT_TRUE(open());
  // Existing memos to collide with. Three hold the instant 03:00:00Z and "text" holds a value that
  // is no timestamp; v tells afterwards which side survived.
  exec(R"(INSERT INTO memo_meta(id, meta_json) VALUES
          ('same', '{"id":"same","updated_at":"2024-01-01T03:00:00Z","v":"kept"}'),
          ('older', '{"id":"older","updated_at":"2024-01-01T03:00:00Z","v":"kept"}'),
          ('newer', '{"id":"newer","updated_at":"2024-01-01T03:00:00Z","v":"old"}'),
          ('text', '{"id":"text","updated_at":"not a time","v":"old"}'))");
  exec("INSERT INTO memo_bodies SELECT id, '{}' FROM memo_meta");
  // An equal instant is not newer, so the existing memo stays.
  legacy_record("same", "memo", R"({"updated_at":"2024-01-01T03:00:00Z","v":"legacy"})");
  // 10:00 at +08:00 is 02:00Z, an hour before the stored 03:00Z. Compared as text, "10" would beat
  // "03" and the wrong memo would win.
  legacy_record("older", "memo", R"({"updated_at":"2024-01-01T10:00:00+08:00","v":"legacy"})");
  legacy_record("newer", "memo", R"({"updated_at":"2024-01-01T03:00:01Z","v":"new"})");
  // Neither value parses, so bytes decide: "nou" and "not a time" first differ at the third byte,
  // and 'u' is above 't'.
  legacy_record("text", "memo", R"({"updated_at":"nou","v":"new"})");
  // No memo of this id exists, so it is inserted without any comparison, although it has no
  // updated_at.
  legacy_record("fresh", "memo", R"({"v":"new"})");
  auto r = open();
  ASSERT_TRUE(r) << r.error().display_text();
  EXPECT_TRUE(r->migrated);
  EXPECT_TRUE(std::filesystem::exists(dir_.file("voice.sqlite3.pre-v1-residual.bak")));
  EXPECT_EQ(events("database_migration_started").at(0).fields["stage"], "residual_recovery");
  EXPECT_EQ(text("SELECT group_concat(id || '=' || json_extract(meta_json, '$.v'), ' ') FROM "
                 "(SELECT * FROM memo_meta ORDER BY id)"),
            "fresh=new newer=new older=kept same=kept text=new");
  EXPECT_EQ(count("SELECT count(*) FROM records WHERE kind = 'memo'"), 0);
  // A recovered memo that was not there before goes to the end of the order, with the highest seq.
  EXPECT_EQ(count("SELECT max(seq) FROM memo_meta WHERE id = 'fresh'"), count("SELECT max(seq) FROM memo_meta"));
}

TEST_F(MigrationTest, BatchesAreBoundedByRowsAndBytes) {
  make_legacy_file();
  // Each payload is a little over 10 MiB. Three rows are far below the 64-row limit, so only the
  // byte limit can split them into separate batches.
  const std::string big = std::string(R"({"blob":")") + std::string(10 * 1024 * 1024, 'x') + "\"}";
  for (int i = 1; i <= 3; ++i) legacy_record("big" + std::to_string(i), "memo", big, i);
  {
    core::fault::Scoped watch("storage.migrate.never", EIO);  // counts arrivals from here
    auto r = open();
    ASSERT_TRUE(r) << r.error().display_text();
    // One batch per 10 MiB record, then the empty probe.
    EXPECT_EQ(core::fault::hits("storage.migrate.batch"), 4);
  }
  // One more than the row limit of 64, and small enough that the byte limit plays no part.
  for (int i = 0; i < 65; ++i) legacy_record("s" + std::to_string(i), "memo", "{}");
  {
    core::fault::Scoped watch("storage.migrate.never", EIO);
    auto r = open();  // residual recovery
    ASSERT_TRUE(r) << r.error().display_text();
    // 64 small records, then the 65th, then the empty probe.
    EXPECT_EQ(core::fault::hits("storage.migrate.batch"), 3);
  }
  // 3 large and 65 small memos: splitting into batches neither lost nor repeated a row.
  EXPECT_EQ(count("SELECT count(*) FROM memo_meta"), 68);
}

TEST_F(MigrationTest, InjectedFailureAtEachStepRollsBackAndKeepsTheBackup) {
  legacy_fixture();
  exec("CREATE TABLE trash_merge_edges(owner TEXT, source TEXT, PRIMARY KEY(owner, source))");
  const std::string before = dump();
  // Names of fault points along the migration, from opening the transaction to its commit. The
  // backup is finished before the first of them, which is why each failure is expected to name it.
  for (const char* step : {"begin", "tables", "snapshot_before", "drop_legacy", "count_source", "count_meta", "batch",
                           "record", "delete_batch", "indexes", "count_remaining", "snapshot_after", "healthy_opens",
                           "schema_row", "user_version", "commit"}) {
    capture_.sink().clear();
    // Removes the backup of the previous round, so finding one below proves that this round wrote
    // it.
    std::filesystem::remove(dir_.file("voice.sqlite3.pre-v1.bak"));
    {
      // Armed for a single open; leaving the block disarms it before the state is examined.
      core::fault::Scoped fault(std::string("storage.migrate.") + step, EIO);
      auto r = open();
      ASSERT_FALSE(r) << step;
      EXPECT_EQ(r.error().reason_code, "migration_failed") << step;
      EXPECT_EQ(r.error().backup, "voice.sqlite3.pre-v1.bak") << step;
      EXPECT_EQ(r.error().detail, "Input/output error (os error 5)") << step;
    }
    // A transaction left open would block the next round, so the rollback has to be complete, not
    // just reported.
    EXPECT_FALSE(conn().in_transaction()) << step;
    EXPECT_EQ(dump(), before) << step;
    EXPECT_TRUE(std::filesystem::exists(dir_.file("voice.sqlite3.pre-v1.bak"))) << step;
    auto finished = events("database_migration_finished");
    ASSERT_EQ(finished.size(), 1u) << step;
    EXPECT_EQ(finished[0].fields["outcome"], "failed");
  }
  {
    // Fires at the second record, when one has already been handled. ENOSPC is told apart from the
    // general migration_failed.
    core::fault::Scoped full("storage.migrate.record", ENOSPC, 2);
    auto r = open();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason_code, "disk_full");
  }
  // After all those failures the same file still migrates in full, with both good memos.
  auto r = open();
  ASSERT_TRUE(r) << r.error().display_text();
  EXPECT_EQ(count("SELECT count(*) FROM memo_meta"), 2);
}

TEST_F(MigrationTest, InvariantCheckCatchesSideTableChanges) {
  legacy_fixture();
  exec("CREATE TABLE cloud_runs(id INTEGER PRIMARY KEY, memo_id TEXT)");
  // A stray trigger of an unknown name survives the legacy drop and writes a side table.
  exec("CREATE TRIGGER stray AFTER INSERT ON records BEGIN SELECT 1; END");
  exec("CREATE TABLE memo_meta_probe(x)");
  // The memo tables are created ahead of the migration, because the trigger below needs memo_meta
  // to exist.
  ASSERT_TRUE(conn().exec(kTableBatch));
  // Each migrated memo now also adds a row to cloud_runs, a table the migration should leave as it
  // was.
  exec("CREATE TRIGGER stray_meta AFTER INSERT ON memo_meta BEGIN INSERT INTO cloud_runs(memo_id) VALUES (new.id); END");
  const std::string before = dump();
  auto r = open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason_code, "invariant_mismatch");
  // The row counts balance: 2 migrated + 2 quarantined + 0 skipped = 4 source rows, with none
  // remaining. What trips the check is therefore the changed side table.
  EXPECT_EQ(r.error().detail,
            "Migration invariant check failed (remaining=0, migrated=2, quarantined=2, skipped=0, source=4)");
  EXPECT_EQ(dump(), before);
}

// The backup's failure is a full disk by its text, so a quota is the backup's own failure.
TEST_F(MigrationTest, ABackupFailureIsAFullDiskByItsText) {
  struct Case {
    int err;
    const char* reason;
  };
  legacy_fixture();
  // Moves anything in the write-ahead log into the database file and empties the log, so the file
  // holds the rows before the open starts.
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  // EDQUOT also means that no more can be written, but its text is a different one, so it counts
  // as backup_failed. The rounds can share one database because a failed backup leaves it at
  // version 0.
  for (Case c : {Case{ENOSPC, "disk_full"}, Case{EDQUOT, "backup_failed"}, Case{EIO, "backup_failed"}}) {
    SCOPED_TRACE(c.err);
    // The check below reads the first event, which has to belong to this round.
    capture_.sink().clear();
    core::fault::Scoped fault("storage.backup.fsync", c.err, 1);
    auto r = open();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason_code, c.reason);
    EXPECT_EQ(events("database_migration_finished").at(0).fields["reason_code"], c.reason);
  }
}

TEST_F(MigrationTest, DiskCheckRefusesBeforeAnyBackup) {
  legacy_fixture();
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  MigrationEnv env;
  env.free_space = [](const std::filesystem::path&) { return std::optional<uint64_t>(1000); };
  auto r = open(env);
  ASSERT_FALSE(r);
  // The size is taken from the event instead of being fixed here, so the expected sum holds for
  // whatever size the fixture has.
  uint64_t bytes = events("database_migration_started").at(0).fields["bytes"];
  EXPECT_GT(bytes, 0u);
  EXPECT_EQ(r.error().reason_code, "disk_full");
  EXPECT_EQ(r.error().detail, "Need " + std::to_string(3 * bytes + 4'194'304) +
                                  " bytes free for migration backup, only 1000 available");
  // The refusal comes before any copy, so there is no backup for the error to name.
  EXPECT_FALSE(r.error().backup);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("voice.sqlite3.pre-v1.bak")));
  EXPECT_EQ(events("database_migration_finished").at(0).fields["reason_code"], "disk_full");
  // 100 MiB of files need 316 MiB.
  EXPECT_EQ(required_backup_space(100ull << 20), 316ull << 20);
  // Three times the size plus a margin: 3 + 4 = 7 MiB for 1 MiB, and 300 + 16 = 316 MiB above, so
  // the margin is not the same for all sizes.
  EXPECT_EQ(required_backup_space(1'048'576), 3 * 1'048'576ull + 4'194'304);
  // Tripling half the range would wrap round to a small number and let the check pass; the result
  // stops at the maximum instead.
  EXPECT_EQ(required_backup_space(UINT64_MAX / 2), UINT64_MAX);
}

// While it lives, new connections write the backup copy to a full disk: the default file system
// underneath, except that writes to a "*.bak.tmp" file report SQLITE_FULL, as SQLite's own file
// layer does when the system answers ENOSPC.
class FullDiskForBackups {
 public:
  // Starts from a copy of the default file layer, so everything except opening keeps its
  // functions. Registering with 1 makes this layer the default, which is how connections that name
  // no file system come to use it.
  FullDiskForBackups() : real_(sqlite3_vfs_find(nullptr)), vfs_(*real_) {
    vfs_.zName = "vesperlyn-test-full-backups";
    // SQLite allocates this many bytes for each open file. There must be room for the wrapper and,
    // directly behind it, the real layer's own file object.
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.pNext = nullptr;
    vfs_.pAppData = this;
    vfs_.xOpen = &open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  // Makes the real layer the default again. Connections opened through this one must be closed by
  // then, since they still point to vfs_.
  ~FullDiskForBackups() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
  }
  // SQLite's list and pAppData hold the address of this object, so a copy would leave them
  // pointing to the wrong one.
  FullDiskForBackups(const FullDiskForBackups&) = delete;
  FullDiskForBackups& operator=(const FullDiskForBackups&) = delete;

 private:
  // base has to come first: SQLite hands out a sqlite3_file pointer, and real_of casts it back to
  // File.
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
  };
  // Valid only for wrapped files. Files opened unwrapped carry the real layer's methods and never
  // arrive here.
  static sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    auto* self = static_cast<FullDiskForBackups*>(vfs->pAppData);
    // SQLite passes a null name for temporary files, so that is tested before the suffix. Journals
    // such as "x.bak.tmp-journal" do not match and stay writable.
    if (name == nullptr || !std::string_view(name).ends_with(".bak.tmp"))
      return self->real_->xOpen(self->real_, name, file, flags, out_flags);  // the real file, unwrapped
    auto* wrapped = reinterpret_cast<File*>(file);
    // Points to the space behind the wrapper that szOsFile reserved.
    wrapped->real = reinterpret_cast<sqlite3_file*>(wrapped + 1);
    // SQLite calls xClose even after a failed open if pMethods is set, so it stays null until the
    // real open has succeeded.
    wrapped->base.pMethods = nullptr;
    const int rc = self->real_->xOpen(self->real_, name, wrapped->real, flags, out_flags);
    if (rc == SQLITE_OK) wrapped->base.pMethods = &kMethods;
    return rc;
  }

  // Version 1 of the method table ends at xDeviceCharacteristics, so no shared-memory or mapping
  // functions are needed. Every entry forwards to the real file except the write, which reports a
  // full disk without writing.
  static constexpr sqlite3_io_methods kMethods = {
      1,
      [](sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); },
      [](sqlite3_file* f, void* b, int n, sqlite3_int64 at) { return real_of(f)->pMethods->xRead(real_of(f), b, n, at); },
      [](sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_FULL; },
      [](sqlite3_file* f, sqlite3_int64 n) { return real_of(f)->pMethods->xTruncate(real_of(f), n); },
      [](sqlite3_file* f, int flags) { return real_of(f)->pMethods->xSync(real_of(f), flags); },
      [](sqlite3_file* f, sqlite3_int64* n) { return real_of(f)->pMethods->xFileSize(real_of(f), n); },
      [](sqlite3_file* f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); },
      [](sqlite3_file* f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); },
      [](sqlite3_file* f, int* r) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), r); },
      [](sqlite3_file* f, int op, void* arg) { return real_of(f)->pMethods->xFileControl(real_of(f), op, arg); },
      [](sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); },
      [](sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); },
  };

  sqlite3_vfs* real_;
  sqlite3_vfs vfs_;
};

// Regression: a full disk during the backup copy was recognised by the error's wording, which
// missed SQLite's own "database or disk is full", so the user got the generic dialog.
TEST_F(MigrationTest, AFullDiskDuringTheBackupCopyIsDiskFull) {
  legacy_fixture();
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const std::string before = dump();
  // The lambda sets how long the substitute layer lives: install it, reopen, migrate, close, then
  // remove it. The result is returned by value and outlives it.
  OpenResult r = [&] {
    FullDiskForBackups full;
    reopen();  // a connection's file system is the one it was opened with
    auto result = open();
    conn_.close();  // before its file system goes
    return result;
  }();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason_code, "disk_full");
  // This is SQLite's wording, not the "No space left on device" of the system, so the reason
  // cannot rest on that one phrase.
  EXPECT_EQ(r.error().detail, "database or disk is full");
  EXPECT_FALSE(std::filesystem::exists(dir_.file(kPreV1BackupTemp)));
  EXPECT_FALSE(std::filesystem::exists(dir_.file(kPreV1Backup)));
  EXPECT_EQ(events("database_migration_finished").at(0).fields["reason_code"], "disk_full");
  EXPECT_EQ(dump(), before);
  // Follows the reason through to what the user reads: the disk space text instead of the general
  // one.
  auto text = database_error_dialog_text(r.error(), dir_.path(), false);
  EXPECT_TRUE(text.body.starts_with("Not enough free disk space")) << text.body;
}

TEST_F(MigrationTest, AnotherProcessHoldingTheWriteLockGivesBusy) {
  legacy_fixture();
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const std::string before = dump();
  // One pipe for each direction: the child reports on ready that it holds the lock, and the parent
  // tells it on release to end.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child opens a connection of its own, because a SQLite connection must not be used across a
  // fork. It leaves through _exit, so the fixture's cleanup runs only in the parent.
  if (child == 0) {
    auto c = Connection::open(db_path().string());
    // BEGIN IMMEDIATE takes the write lock at once, and the child keeps it until it exits.
    bool ok = c && c->exec("BEGIN IMMEDIATE");
    char b = ok ? '1' : '0';
    (void)!::write(ready[1], &b, 1);
    (void)!::read(release[0], &b, 1);
    ::_exit(0);
  }
  char b = 0;
  // Blocks until the child has reported, so the open below cannot run before the lock is held.
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ASSERT_EQ(b, '1');
  auto r = open();
  (void)!::write(release[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Checked only after the child has been released and collected, so a failure here leaves no
  // process waiting.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason_code, "sqlite_busy");
  EXPECT_EQ(r.error().detail, "database is locked");
  // The copy only needs to read, which the other process's lock allows. The open fails later, when
  // the migration wants to write, and so it can name a finished backup.
  EXPECT_EQ(r.error().backup, "voice.sqlite3.pre-v1.bak");
  EXPECT_EQ(dump(), before);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST_F(MigrationTest, ColumnUpgradeFillsTheProjectedHashAndTheCheckRefusesMissingColumns) {
  ASSERT_TRUE(open());
  // Memo 'b' gets no body row below, so the column upgrade also has to work for a memo without
  // one.
  exec(R"(INSERT INTO memo_meta(id, meta_json) VALUES ('a', '{"id":"a"}'), ('b', '{"id":"b"}'))");
  exec("INSERT INTO memo_bodies VALUES ('a', '{}')");
  exec("ALTER TABLE memo_meta DROP COLUMN translation_source_hash_projected");
  auto r = open();
  ASSERT_TRUE(r) << r.error().display_text();
  // Adding a column to a version 1 file is not reported as a migration.
  EXPECT_FALSE(r->migrated);
  EXPECT_EQ(count("SELECT count(*) FROM pragma_table_xinfo('memo_meta') WHERE name = 'translation_source_hash_projected'"), 1);

  // segment_count is not added again the way the projected hash is: the open names it as missing
  // and refuses.
  exec("ALTER TABLE memo_meta DROP COLUMN segment_count");
  exec("ALTER TABLE memo_meta DROP COLUMN translation_source_hash_projected");
  r = open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason_code, "schema_mismatch");
  EXPECT_EQ(r.error().detail, "memo_meta is missing expected column 'segment_count'");
  EXPECT_EQ(events("database_migration_finished").back().fields["reason_code"], "schema_mismatch");
}

TEST(NewerRule, ComparesInstantsWhenBothParseElseBytes) {
  // 10:00 at +08:00 is 02:00Z, which is before 03:00Z even though the text sorts after it.
  EXPECT_FALSE(record_is_newer("2024-01-01T10:00:00+08:00", "2024-01-01T03:00:00Z"));
  EXPECT_TRUE(record_is_newer("2024-01-01T03:00:00.001Z", "2024-01-01T03:00:00Z"));
  // The same instant in two spellings is not newer. By bytes 'Z' is above '+', so a text
  // comparison would say the opposite.
  EXPECT_FALSE(record_is_newer("2024-01-01T03:00:00Z", "2024-01-01T03:00:00+00:00"));
  EXPECT_TRUE(record_is_newer("b", "a"));
  // In the byte comparison a prefix sorts before the longer string.
  EXPECT_FALSE(record_is_newer("ab", "abc"));
  EXPECT_TRUE(record_is_newer("x", ""));
  EXPECT_FALSE(record_is_newer("", ""));
}

TEST(DialogText, ChoosesTheBodyByReasonAndBackup) {
  // The braces are part of the directory name and must appear unchanged, so a path that looks like
  // a placeholder is not filled in.
  const std::filesystem::path dir("/home/u/{backup}");
  auto too_new = database_error_dialog_text(DatabaseOpenError::schema_too_new(3), dir, false);
  EXPECT_EQ(too_new.title, "Update Vesperlyn to open this library");
  EXPECT_EQ(too_new.body, "The database in this data directory (/home/u/{backup}) uses schema v3, which was created by "
                          "a newer version of Vesperlyn than this app supports (schema v1). Install a newer version of "
                          "Vesperlyn to open it safely.");
  // A full disk has its own body, which leaves out the backup even though one is given. The true
  // adds the closing paragraph about going back to the default directory.
  auto full = database_error_dialog_text(DatabaseOpenError::migration_failed("disk_full", "x", "b.bak"), dir, true);
  EXPECT_EQ(full.title, "Could not upgrade the data directory");
  EXPECT_EQ(full.body, "Not enough free disk space to back up and upgrade the database in /home/u/{backup}. Free up "
                       "space on this drive and launch Vesperlyn again.\n\nYou can switch back to the default data "
                       "directory without deleting any files in your custom directory.");
  auto with_backup = database_error_dialog_text(DatabaseOpenError::migration_failed("sqlite_busy", "x", "b.bak"), dir, false);
  EXPECT_NE(with_backup.body.find("pre-upgrade backup (b.bak)"), std::string::npos);
  // Without a backup name the text says the original data was preserved and mentions no backup
  // file.
  auto none = database_error_dialog_text(DatabaseOpenError::migration_failed("backup_failed", "x"), dir, false);
  EXPECT_EQ(none.body, "Vesperlyn could not upgrade the database in /home/u/{backup}. Your original data was "
                       "preserved. Check the diagnostic logs before trying again.");
  EXPECT_EQ(DatabaseOpenError::migration_failed("disk_full", "Need 1 bytes").display_text(),
            "Workspace database migration failed (disk_full): Need 1 bytes");
}

}  // namespace
}  // namespace storage

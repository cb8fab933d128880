// Opening a workspace: folders, schema, the other subsystems' steps in order, and the recovery of
// recordings whose processing the last exit cut short.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/journal.h"
#include "storage/backup.h"
#include "storage/sqlite.h"
#include "testing/json.h"
#include "testing/temp_dir.h"
#include "workspace/open_steps.h"
#include "workspace/recovery.h"
#include "workspace/workspace.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/writer.h"

namespace {

using core::json::Value;
using workspace::OpenSteps;
using workspace::Workspace;

// Gives each test a temporary folder and puts the open steps back afterwards. The steps are state
// shared by the whole process, so a set left behind by one test would run in the opens of the
// next. gtest calls TearDown after a failed assertion too.
class WorkspaceOpen : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = workspace::open_steps(); }
  void TearDown() override { workspace::set_open_steps(*saved_); }

  // Opens the same folder at every call, so a second call within a test plays the next start of
  // the app. The earlier workspace has to go out of scope first, which is why the tests wrap it in
  // a block.
  Workspace open_ok() {
    auto ws = Workspace::open(dir_.path());
    EXPECT_TRUE(ws) << (ws ? "" : ws.error().message());
    return std::move(*ws);
  }
  // The writer lock lasts for this call alone. A failed ASSERT leaves the helper, not the test
  // that called it.
  void save(Workspace& ws, const Value& memo) {
    auto locked = workspace_database::lock_writer(ws.writer());
    auto st = storage::save_memo(locked.guard.connection(), memo);
    ASSERT_TRUE(st) << st.error().message;
  }
  // The result holds an optional: the outer layer tells whether the read worked, the inner one
  // whether the memo exists. If either is empty the test is marked failed and a null value comes
  // back, so the caller's comparisons still run.
  Value load(Workspace& ws, const std::string& id) {
    auto locked = workspace_database::lock_writer(ws.writer());
    auto memo = storage::load_memo(locked.guard.connection(), id);
    EXPECT_TRUE(memo && *memo);
    return memo && *memo ? **memo : Value();
  }
  // Returns -1 after a failed query, which no count in these tests can equal.
  int64_t query(Workspace& ws, const std::string& sql) {
    auto locked = workspace_database::lock_writer(ws.writer());
    auto v = locked.guard.connection().query_int64(sql);
    EXPECT_TRUE(v) << sql;
    return v ? *v : -1;
  }

  vtest::TempDir dir_;
  // Shared ownership keeps the earlier set alive while a test has its own installed.
  std::shared_ptr<const OpenSteps> saved_;
};

TEST_F(WorkspaceOpen, CreatesFoldersSchemaAndItsOwnTables) {
  {
    Workspace ws = open_ok();
    EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "uploads"));
    EXPECT_EQ(ws.dir(), dir_.path());
    // Declared after the workspace, so at the end of the block the lock is released before the
    // workspace closes.
    auto locked = workspace_database::lock_writer(ws.writer());
    auto& c = locked.guard.connection();
    // Prints each column as name, type, then the not-null flag and the key position side by side.
    // "id TEXT 01" is the primary key without a NOT NULL clause, "name TEXT 10" is NOT NULL and no
    // key, and "last_used_at TEXT 00" may be null.
    auto cols = c.prepare("SELECT group_concat(name || ' ' || type || ' ' || \"notnull\" || pk, ',') FROM "
                          "pragma_table_info('mcp_connections')");
    ASSERT_TRUE(cols && *cols->step());
    EXPECT_EQ(cols->text(0), "id TEXT 01,name TEXT 10,client TEXT 10,token_hash TEXT 10,workspace_ids TEXT 10,"
                             "created_at TEXT 10,last_used_at TEXT 00");
    EXPECT_EQ(*c.query_int64("SELECT count(*) FROM sqlite_master WHERE name = 'recording_result_backup'"), 1);
    EXPECT_EQ(*c.query_int64("SELECT count(*) FROM sqlite_master WHERE name = 'record_appended_items'"), 1);
    // Origin 'u' picks indexes made by a UNIQUE constraint; the automatic index of the TEXT
    // primary key has origin 'pk' and is not counted.
    EXPECT_EQ(*c.query_int64("SELECT count(*) FROM pragma_index_list('mcp_connections') WHERE \"unique\" = 1 AND "
                             "origin = 'u'"), 1);
    auto mode = c.prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode && *mode->step());
    EXPECT_EQ(mode->text(0), "wal");
    // 2 is FULL. SQLite keeps this setting per connection, not in the file, so it has to be read
    // on the workspace's own writer.
    EXPECT_EQ(*c.query_int64("PRAGMA synchronous"), 2);
    EXPECT_EQ(*c.query_int64("SELECT healthy_opens FROM schema_migrations"), 1);
  }
  // A second open repairs nothing and counts one more healthy open.
  Workspace again = open_ok();
  EXPECT_EQ(query(again, "SELECT healthy_opens FROM schema_migrations"), 2);
}

TEST_F(WorkspaceOpen, RunsEverySubsystemStepInTheFixedOrderOnTheWriter) {
  std::vector<std::string> calls;
  // Makes a step that notes its label and succeeds. The label is captured by copy because the step
  // outlives this call's parameter; the list is captured by reference so that all steps append to
  // the same one.
  auto table = [&](std::string name) {
    return [&calls, name](storage::Connection& c) -> core::Status {
      // The MCP audit step comes after the open's own connection table.
      if (name == "mcp_audit" && !*c.query_int64("SELECT count(*) FROM sqlite_master WHERE name='mcp_connections'"))
        return core::fail("mcp_connections missing");
      calls.push_back(name);
      return {};
    };
  };
  // Starts from an empty set rather than the saved one, so the steps that run are those assigned
  // here.
  OpenSteps steps;
  steps.trash_schema = table("trash_schema");
  steps.trash_retention_start = table("trash_retention_start");
  steps.speaker_tables = table("speakers");
  steps.summary_tables = table("summaries");
  steps.redaction_table = table("redaction");
  steps.cloud_ai_tables = table("cloud_ai");
  steps.cloud_audio_runs = table("cloud_audio_runs");
  steps.cloud_index_tables = table("cloud_index");
  steps.result_backup_table = table("result_backup");
  steps.mcp_audit_table = table("mcp_audit");
  steps.interrupt_memory_documents = table("memory");
  // This step and the two after it return no status, so they have no way to report a failure to
  // the open.
  steps.recover_merge_staging = [&](const std::filesystem::path& d, storage::Connection&) {
    EXPECT_EQ(d, dir_.path());
    calls.push_back("merge_staging");
  };
  steps.import_integrity_fallback = [&](const std::filesystem::path&, storage::Connection&) {
    calls.push_back("integrity_fallback");
  };
  steps.sweep_cloud_audio_copies = [&](const std::filesystem::path&, storage::Connection&) {
    calls.push_back("cloud_audio_copies");
  };
  // Fails on purpose: the open must still succeed and go on to the voiceprint key step, which
  // comes later in the order.
  steps.sweep_ask_ai_clips = [&](const std::filesystem::path&) -> core::Status {
    calls.push_back("ask_ai_clips");
    return core::fail("clip folder unreadable");
  };
  steps.voiceprint_key = [&](const std::filesystem::path&) -> core::Result<std::string> {
    calls.push_back("voiceprint_key");
    return std::string(32, 'k');
  };
  workspace::set_open_steps(steps);

  // Installed before the open, since the sweep's event is written during it.
  runtime_journal::ScopedCapture journal;
  Workspace ws = open_ok();
  // Comparing whole lists catches a step that is missing, repeated, added or out of place. The
  // entries are the labels given above, not the member names: `speaker_tables` appears as
  // "speakers".
  EXPECT_EQ(calls, (std::vector<std::string>{"trash_schema", "trash_retention_start", "speakers", "summaries",
                                             "redaction", "cloud_ai", "cloud_audio_runs", "cloud_index",
                                             "result_backup", "mcp_audit", "memory", "merge_staging",
                                             "integrity_fallback", "cloud_audio_copies", "ask_ai_clips",
                                             "voiceprint_key"}));
  // The clip sweep is the one step whose failure is recorded and skipped.
  auto sweep = journal.sink().events_named("trash_sweep");
  ASSERT_EQ(sweep.size(), 1u);
  EXPECT_EQ(sweep[0].module, "trash");
  EXPECT_EQ(sweep[0].fields["outcome"], "failed");
  EXPECT_EQ(sweep[0].fields["error_class"], "permanent_delete_failed");
  EXPECT_EQ(sweep[0].fields["reason_code"], "trash_orphan_recovery");
}

TEST_F(WorkspaceOpen, FailingStepEndsTheOpenWithItsMessageAndNothingLaterRuns) {
  bool later_ran = false;
  OpenSteps steps;
  // The summary step comes directly before the redaction step in the order, so `later_ran` would
  // turn true if the open went on after this error.
  steps.summary_tables = [](storage::Connection&) -> core::Status { return core::fail("summary tables broken"); };
  steps.redaction_table = [&](storage::Connection&) -> core::Status {
    later_ran = true;
    return {};
  };
  workspace::set_open_steps(steps);
  auto ws = Workspace::open(dir_.path());
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().message(), "summary tables broken");
  // An error from a step carries just its message; the database part is filled when the database
  // itself is refused, as in the schema test below.
  EXPECT_FALSE(ws.error().database);
  EXPECT_FALSE(later_ran);
}

TEST_F(WorkspaceOpen, SchemaTooNewPassesThroughUnchanged) {
  {
    // A plain connection creates the file ahead of the workspace, so the open meets a database
    // already marked with version 3. The connection closes with the block.
    auto c = storage::Connection::open((dir_.path() / "voice.sqlite3").string());
    ASSERT_TRUE(c->exec("PRAGMA user_version = 3"));
  }
  auto ws = Workspace::open(dir_.path());
  ASSERT_FALSE(ws);
  ASSERT_TRUE(ws.error().database);
  // The structured error is compared as well as the text, to show that the open hands it on
  // without wrapping it. The 3 is the version planted above; the supported version is 1.
  EXPECT_EQ(*ws.error().database, storage::DatabaseOpenError::schema_too_new(3));
  EXPECT_EQ(ws.error().message(), "Workspace database schema v3 is newer than supported v1. Please update Vesperlyn.");
}

TEST_F(WorkspaceOpen, MigratedDatabaseDoesNotCountAHealthyOpen) {
  {
    auto c = storage::Connection::open((dir_.path() / "voice.sqlite3").string());
    // A database that holds its memo as a JSON payload in a `records` table and has no
    // `memo_meta`. The open has to carry this one row over.
    ASSERT_TRUE(c->exec("CREATE TABLE records(id TEXT PRIMARY KEY, kind TEXT NOT NULL, payload TEXT NOT NULL);"
                        R"(INSERT INTO records VALUES ('m1', 'memo', '{"id":"m1","status":"ready"}');)"));
  }
  Workspace ws = open_ok();
  // A fresh database shows 1 after its first open; here the open did a migration, so the count
  // stays at 0.
  EXPECT_EQ(query(ws, "SELECT healthy_opens FROM schema_migrations"), 0);
  EXPECT_EQ(query(ws, "SELECT count(*) FROM memo_meta"), 1);
}

TEST_F(WorkspaceOpen, LeftoverBackupTemporariesAndTheirSideFilesAreRemoved) {
  { Workspace first = open_ok(); }
  std::vector<std::filesystem::path> leftovers;
  // Two names with four endings make eight files. The endings cover the database itself and the
  // write-ahead log, shared memory and rollback journal that SQLite puts beside it.
  for (std::string_view name : {storage::kPreV1BackupTemp, storage::kResidualBackupTemp})
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      leftovers.push_back(dir_.path() / (std::string(name) + suffix));
      std::ofstream(leftovers.back()) << "left by a crash";
    }
  Workspace ws = open_ok();
  for (const auto& p : leftovers) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  // The first open left a real database here, so this shows that the cleanup does not take it
  // along with the temporaries.
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "voice.sqlite3"));
}

// A replacement of a recording's file killed before its rename leaves its temporary beside it: the
// next open removes each one, and the recording's own files stay.
TEST_F(WorkspaceOpen, TemporariesLeftBesideARecordingsFilesAreRemoved) {
  // No memo record is saved for "m1", so the cleanup has to work from what lies in the uploads
  // folder.
  const auto folder = dir_.path() / "uploads" / "m1";
  std::filesystem::create_directories(folder);
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Three name shapes count as temporaries: "tmp-", a uuid and the file name; a name with a uuid
  // before ".tmp"; and the plain "waveform.json.tmp".
  const std::filesystem::path left[] = {folder / ("tmp-" + uuid + "-waveform.json"),
                                        folder / ("active." + uuid + ".tmp"), folder / "waveform.json.tmp"};
  // "notes.tmp" shows that the ending alone is not enough to have a file removed.
  const std::filesystem::path kept[] = {folder / "waveform.json", folder / "audio.wav", folder / "notes.tmp"};
  // The text breaks off inside a number, like a write cut short.
  for (const auto& f : left) std::ofstream(f) << "{\"peaks\":[0.";
  for (const auto& f : kept) std::ofstream(f) << "{}";
  Workspace ws = open_ok();
  for (const auto& f : left) EXPECT_FALSE(std::filesystem::exists(f)) << f;
  for (const auto& f : kept) EXPECT_TRUE(std::filesystem::exists(f)) << f;
}

TEST_F(WorkspaceOpen, RecoveryDecidesEachInterruptedMemoAndRecordsIt) {
  // This member alone decides between two memos interrupted in the same state: "requeued" has it
  // and goes back to "draft", "parked" lacks it and ends as "cancelled".
  const Value owed = {{"recorder_transcription_state", "pending"}};
  {
    Workspace ws = open_ok();
    save(ws, {{"id", "parked"}, {"status", "transcribing"}, {"generation", {{"id", "g1"}}}, {"revision", 1}});
    Value requeued = {{"id", "requeued"}, {"status", "transcribing"}, {"revision", 1}};
    requeued.update(owed);
    save(ws, requeued);
    // The transcript is complete and the speaker stage asked to resume, so the memo is neither
    // parked nor queued anew: its stage is set to wait for the model.
    save(ws, {{"id", "speakers"}, {"status", "diarizing"}, {"asr_complete", true}, {"generation", {{"id", "g3"}}},
              {"speaker_diarization", {{"resume_when_ready", true}, {"state", "running"}}}});
    // Not busy, but stopped with a transcription still pending, so recovery takes it up again.
    // "stopped_not_owed" below has the same status and stop mark without the pending work, and
    // must be left alone.
    Value reopened = {{"id", "reopened"}, {"status", "cancelled"}, {"processing_stopped", true}};
    reopened.update(owed);
    save(ws, reopened);
    // A merged memo with reconstruction enabled goes to "waiting_speakers" when its summary was
    // interrupted, instead of being cancelled.
    save(ws, {{"id", "merged"}, {"status", "summarizing"}, {"merged", true},
              {"recorder_reconstruction_intent", {{"enabled", true}}}});
    save(ws, {{"id", "ready"}, {"status", "ready"}});
    save(ws, {{"id", "stopped_not_owed"}, {"status", "cancelled"}, {"processing_stopped", true}});
  }

  runtime_journal::ScopedCapture journal;
  Workspace ws = open_ok();
  // Keyed by memo id, so the checks do not depend on the order in which recovery walks the memos.
  std::map<std::string, nlohmann::json> events;
  for (const auto& e : journal.sink().events_named("recovery_applied")) {
    EXPECT_EQ(e.module, "chain");
    events[e.fields["memo_id"].get<std::string>()] = e.fields;
  }

  Value parked = load(ws, "parked");
  EXPECT_EQ(parked["status"], "cancelled");
  EXPECT_EQ(parked["step"], "Interrupted when the app closed");
  // Has to stop the test if the entry is missing, because the subscripts below would insert an
  // empty one.
  ASSERT_TRUE(events.contains("parked"));
  EXPECT_EQ(events["parked"]["reason_code"], "restart_interrupted");
  EXPECT_EQ(events["parked"]["action"], "park_stopped");
  EXPECT_EQ(events["parked"]["status"], "cancelled");
  // The task id is taken from the memo's `generation`, which ties the event to the run that was
  // cut short.
  EXPECT_EQ(events["parked"]["task_id"], "g1");
  EXPECT_EQ(events["parked"]["stage"], "recovery");
  EXPECT_EQ(events["parked"]["outcome"], "applied");
  EXPECT_EQ(events["parked"]["committed"], true);
  EXPECT_TRUE(events["parked"].contains("revision"));

  EXPECT_EQ(events["requeued"]["action"], "requeue_automatic");
  EXPECT_EQ(load(ws, "requeued")["status"], "draft");

  EXPECT_EQ(load(ws, "speakers")["speaker_diarization"]["state"], "waiting-model");
  EXPECT_EQ(events["speakers"]["reason_code"], "restart_interrupted");
  // Resuming the speaker stage neither parks nor requeues the memo, so the event leaves both
  // members out.
  EXPECT_FALSE(events["speakers"].contains("action"));
  EXPECT_FALSE(events["speakers"].contains("status"));

  EXPECT_EQ(events["reopened"]["reason_code"], "previous_stop_reopened");
  EXPECT_EQ(events["reopened"]["action"], "requeue_automatic");

  EXPECT_EQ(load(ws, "merged")["status"], "waiting_speakers");
  EXPECT_EQ(events["merged"]["reason_code"], "restart_interrupted");

  // Uses contains() because a subscript would add the key and change the count checked at the end.
  EXPECT_FALSE(events.contains("ready"));
  EXPECT_FALSE(events.contains("stopped_not_owed"));
  EXPECT_EQ(load(ws, "ready")["status"], "ready");
  // The five are parked, requeued, speakers, reopened and merged.
  EXPECT_EQ(events.size(), 5u);
}

// What the last quit could not store because the disk was full is stored at the next open, before
// the recovery decides: only on the memo it was made from, once, and never from a list that did
// not read back whole.
TEST_F(WorkspaceOpen, StatesHeldAtTheLastQuitAreStoredOnTheMemosTheyWereMadeFrom) {
  // Left to recovery, this memo is busy with work pending and becomes "draft". That makes the
  // final status tell the cases apart: "cancelled" means the held state was applied, "draft" that
  // it was not.
  const Value busy = {{"status", "transcribing"}, {"recorder_transcription_state", "pending"}, {"revision", 1}};
  auto memo = [&](const char* id) {
    Value m = busy;
    m["id"] = id;
    return m;
  };
  // Works on a copy, so the caller keeps the stored memo for comparison. The pending transcription
  // is cleared too; a stopped memo that still had it would be reopened by recovery.
  auto stopped = [](Value m) {
    m["status"] = "cancelled";
    m["processing_stopped"] = true;
    m["recorder_transcription_state"] = "cancelled";
    return m;
  };
  const auto file = dir_.path() / std::string(workspace::kHeldStatesFileName);
  struct Case {
    const char* name;
    bool changed_since;  // the memo was written after the state was held
    bool torn;           // the list did not reach the disk whole
    const char* status;  // after the next open
  };
  for (const Case& c : {Case{"held", false, false, "cancelled"}, Case{"changed since", true, false, "draft"},
                        Case{"torn", false, true, "draft"}}) {
    SCOPED_TRACE(c.name);
    // The cases share one temporary folder, so each starts by emptying it; no workspace is open at
    // this point.
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    {
      Workspace ws = open_ok();
      save(ws, memo("m"));
      const Value stored = load(ws, "m");
      // The memo's `updated_at` when the state was held. It goes into the list so that the next
      // open can tell whether the memo has been written since.
      const std::string base = core::json::text_or_empty(core::json::member(stored, "updated_at"));
      ASSERT_TRUE(std::filesystem::exists(file));  // reserved at the open
      ASSERT_TRUE(workspace::record_held_states(dir_.path(), {{"m", base, stored, stopped(stored)}}));
      if (c.changed_since) {
        Value later = stored;
        later["title"] = "Renamed";
        // Moves the memo past the recorded base, so the held state no longer belongs to it and the
        // later write must win.
        later["updated_at"] = "2030-01-01T00:00:00Z";
        auto locked = workspace_database::lock_writer(ws.writer());
        ASSERT_TRUE(storage::save_memo(locked.guard.connection(), later));
      }
    }
    // The file has its full size while it holds a list, and again after the list is used up, so
    // the list sits in space reserved beforehand.
    EXPECT_EQ(std::filesystem::file_size(file), workspace::kHeldStatesBytes);
    if (c.torn) {
      // Opening for both input and output changes one byte in place without truncating. The size
      // stays right, so the damage has to be noticed from the contents.
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(100);
      f.put('#');
    }
    runtime_journal::ScopedCapture journal;
    {
      Workspace ws = open_ok();
      const Value after = load(ws, "m");
      EXPECT_EQ(after["status"], c.status) << after.dump();
      EXPECT_EQ(after["processing_stopped"] == true, std::string_view(c.status) == "cancelled") << after.dump();
      // An applied state leaves the memo stopped with nothing owed, so recovery has no event to
      // record. In the other two cases it finds a busy memo and records one.
      EXPECT_EQ(journal.sink().events_named("recovery_applied").size(), std::string_view(c.status) == "cancelled" ? 0u : 1u);
      // Stored once: a later write of the memo is not undone by the same list at another open.
      save(ws, memo("m"));
    }
    Workspace ws = open_ok();
    // The memo was saved as busy again before this open. A list applied twice would make it
    // "cancelled"; recovery alone makes it "draft".
    EXPECT_EQ(load(ws, "m")["status"], "draft");
    EXPECT_EQ(std::filesystem::file_size(file), workspace::kHeldStatesBytes);
  }
}

// The held-states file as someone who can write the data folder may plant it, each in the place of
// a well-formed list made for the memo: only the program's own file is applied; any other is set
// aside with a journal line, the outside file is neither applied nor written, a FIFO does not hold
// the open, and a fresh file is reserved.
TEST_F(WorkspaceOpen, AHeldStatesFileThatIsNotTheProgramsOwnIsSetAsideAndNeverApplied) {
  namespace stdfs = std::filesystem;
  const stdfs::path file = dir_.path() / std::string(workspace::kHeldStatesFileName);
  // A folder apart from the workspace holds the list, so links planted in the workspace lead out
  // of it.
  vtest::TempDir outside_dir;
  const stdfs::path outside = outside_dir.path() / std::string(workspace::kHeldStatesFileName);
  const stdfs::path fifo = outside_dir.path() / "fifo";
  // Plants a copy of the valid list with one property wrong. With the caller's own user id just
  // the mode is off; with mode 0600 and a foreign id just the owner is.
  auto copy_with = [&](mode_t mode, uid_t owner) {
    stdfs::copy_file(outside, file);
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    ASSERT_EQ(::chown(file.c_str(), owner, owner), 0);
  };
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* reason;  // "" for the program's own file, which is applied
    bool needs_root = false;
  };
  // The first case is the control: the same list, moved into place as a private regular file, must
  // be applied. Without it, the refusals below could pass merely because the list was malformed.
  const Case cases[] = {
      {"the program's own file", [&] { stdfs::rename(outside, file); }, ""},
      {"symbolic link to the list", [&] { stdfs::create_symlink(outside, file); }, "link"},
      {"hard link to the list", [&] { stdfs::create_hard_link(outside, file); }, "several_links"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "not_regular"},
      {"symbolic link to a FIFO",
       [&] {
         // Expects "link" rather than "not_regular": the entry is judged by what it is, not by
         // what it points to.
         ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         stdfs::create_symlink(fifo, file);
       },
       "link"},
      {"mode 0644", [&] { copy_with(0644, ::geteuid()); }, "loose_mode"},
      {"mode 0666", [&] { copy_with(0666, ::geteuid()); }, "loose_mode"},
      {"mode 04777", [&] { copy_with(04777, ::geteuid()); }, "loose_mode"},
      {"another user's file", [&] { copy_with(0600, 4242); }, "other_owner", true},
  };
  for (const Case& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a file away
    SCOPED_TRACE(c.name);
    stdfs::remove_all(dir_.path());
    stdfs::create_directories(dir_.path());
    stdfs::remove_all(outside_dir.path());
    stdfs::create_directories(outside_dir.path());
    {
      // Makes the list from the memo as stored, with its current `updated_at`, so a stale base
      // cannot be the reason for refusing it.
      Workspace ws = open_ok();
      save(ws, {{"id", "m"}, {"title", "Mine"}, {"status", "draft"}});
      const Value stored = load(ws, "m");
      Value held = stored;
      // A title found nowhere else, so reading it back proves that the planted list was applied.
      held["title"] = "FROM-OUTSIDE-LINK";
      // Reserves the file before recording into it, as an open does in its own folder.
      workspace::reserve_held_states(outside_dir.path());
      ASSERT_TRUE(workspace::record_held_states(
          outside_dir.path(),
          {{"m", core::json::text_or_empty(core::json::member(stored, "updated_at")), stored, held}}));
    }
    // Read before planting, to compare with the file after the open.
    const std::string outside_bytes = *core::fs::read_file(outside);
    // The open above reserved a file at this path; creating a link, a FIFO or a copy over it would
    // fail.
    stdfs::remove(file);
    c.plant();

    runtime_journal::ScopedCapture journal;
    // Before the open is trusted to return, it runs on a thread of its own: an open stuck on a FIFO
    // is released by a writer, so the test ends either way.
    auto opened = std::async(std::launch::async, [&] {
      // The thread opens, reads and closes the workspace and hands back plain text. A failed open
      // gives a text that matches neither expected title, so it fails the comparison below.
      auto ws = Workspace::open(dir_.path());
      if (!ws) return std::string("open failed: ") + ws.error().message();
      return core::json::text_or_empty(load(*ws, "m")["title"]);
    });
    const bool returned = opened.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
    if (!returned) {
      // A reader blocked in open() on a FIFO goes on once a writer appears. O_NONBLOCK keeps this
      // side from blocking in turn: with no reader the call fails at once. Both paths are tried,
      // since the FIFO may be at either.
      for (const stdfs::path& f : {file, fifo}) core::fs::UniqueFd(::open(f.c_str(), O_WRONLY | O_NONBLOCK));
      ADD_FAILURE() << "the open waited on the FIFO";
    }
    // Waits for the thread to finish, so a stuck open has to be released before this line.
    const std::string title = opened.get();
    const bool own = *c.reason == '\0';
    EXPECT_EQ(title, own ? "FROM-OUTSIDE-LINK" : "Mine");
    // The rest concerns a file that was set aside; the program's own file was not.
    if (own) continue;

    const auto lines = journal.sink().events_named("file_set_aside");
    EXPECT_EQ(lines.size(), 1u);
    if (!lines.empty()) {
      EXPECT_EQ(lines[0].fields["reason_code"], c.reason);
      EXPECT_EQ(lines[0].fields["file_role"], "held-states");
    }
    // Looks at the entry without following links. In the hard link case this file and the planted
    // one are the same data on disk, so clearing the planted name would show up here.
    if (stdfs::is_regular_file(stdfs::symlink_status(outside))) {
      EXPECT_TRUE(*core::fs::read_file(outside) == outside_bytes);  // never zeroed through a link
    }
    // Set aside as it was found (the link itself), and a fresh file of the program's own reserved.
    size_t refused = 0;
    // Counts by prefix and extension, because the middle of the name is not known to the test.
    // Exactly one entry may be there, since the folder was emptied for this case.
    for (const auto& entry : stdfs::directory_iterator(dir_.path()))
      if (entry.path().filename().string().starts_with("held-states.") && entry.path().extension() == ".refused")
        ++refused;
    EXPECT_EQ(refused, 1u);
    struct stat st {};
    // lstat() does not follow a link, so a link left at this path could not pass for the regular
    // file it leads to.
    EXPECT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // The mask takes in the set-user-id, set-group-id and sticky bits, so 04600 would fail as
    // surely as 0644.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(static_cast<size_t>(st.st_size), workspace::kHeldStatesBytes);

    // The next open finds the program's own file and nothing to set aside.
    runtime_journal::ScopedCapture again;
    Workspace ws = open_ok();
    EXPECT_EQ(load(ws, "m")["title"], "Mine");
    EXPECT_TRUE(again.sink().events_named("file_set_aside").empty());
  }
}

}  // namespace

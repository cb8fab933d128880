/*
 * Runs the memo projection functions against a fixture database and checks both what they return
 * and what they leave in the tables. A typical test writes memos as JSON through write_memo, may
 * change the row by SQL or mark_memo_purging, calls one storage function and reads the row back
 * with plain SQL, so a write is not judged by the code that made it. Time comes from a manual
 * clock in the fixture, which lets stamps be compared as exact strings. Recovery after an
 * interruption is a table of cases fed to a parameterized test built on the same fixture.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/time.h"
#include "db_fixture_support.h"
#include "testing/json.h"
#include "workspace_database/memo_projections.h"
#include "workspace_database/memo_store.h"

namespace memo_projections_test {

namespace {

using core::json::Value;

Value J(std::string_view text) { return vtest::json(text); }

// Fixture shared by the tests here, RecoveryTest included. Its helpers go to memo_meta by raw SQL,
// so they see and set the stored meta part without passing through the storage functions under
// test.
class ProjectionsTest : public wdb_test::DbFixture {
 protected:
  // Stands still until a test calls advance. It starts on a whole second, which is why the first
  // stamps carry no fraction.
  core::ManualClock clock{core::Clock::WallTime(std::chrono::seconds(1'740'819'907))};  // 2025-03-01T09:05:07

  // Returns the meta part as stored, without members kept in the body. The id is pasted into the
  // SQL text, so test ids must not contain a quote.
  Value meta(std::string_view id) {
    return J(text("SELECT meta_json FROM memo_meta WHERE id='" + std::string(id) + "'"));
  }
  // Sets deleted_at in the stored JSON and nothing else, so no hook or derived column is touched
  // by trashing a memo this way. An unknown id would update no row and raise no error.
  void trash(std::string_view id) {
    exec("UPDATE memo_meta SET meta_json = json_set(meta_json, '$.deleted_at', '2025-01-01T00:00:00+00:00') "
         "WHERE id='" + std::string(id) + "'");
  }
};

// ---------------------------------------------------------------------------------------------
// Views

TEST_F(ProjectionsTest, ProcessingViewHasEveryMemberWithNullsForMissingOnes) {
  // The memo leaves members out at both levels: error is absent altogether, and generation has id
  // and needs_asr but not log_attempt_id or started_at. It also carries segments, which the view
  // must not return.
  write_memo(J(R"({"id":"m","status":"transcribing","duration":12.5,"generation":{"id":"g1","needs_asr":true},
    "provenance":{"asr":{"profile":"cloud"}},"processing_progress":{"pct":40},"speaker_diarization":{"state":"running"},
    "segments":[1,2]})"));
  auto view = storage::load_memo_processing_view(db(), "m");
  ASSERT_TRUE(view) << view.error().message;
  // Equality covers the whole object, so a member added to the view has to be added here too.
  // Missing plain members come back as null, while the absent auto_processing still comes back as
  // an object whose summary is null, so a reader can go one level down without a check.
  EXPECT_EQ(*view, J(R"({"id":"m","status":"transcribing","deleted_at":null,"duration":12.5,"recorder_device_id":null,
    "recorder_transcription_state":null,"recorder_summary_state":null,"error":null,
    "generation":{"id":"g1","log_attempt_id":null,"needs_asr":true,"started_at":null},
    "provenance":{"asr":{"profile":"cloud"}},"speaker_diarization":{"state":"running"},
    "auto_processing":{"summary":null},"processing_progress":{"pct":40}})"));
}

TEST_F(ProjectionsTest, TrashedMemoIsVisibleToProcessingAndFolderViewsOnly) {
  write_memo(J(R"({"id":"m","title":"t","segments":[1]})"));
  trash("m");
  auto processing = storage::load_memo_processing_view(db(), "m");
  ASSERT_TRUE(processing);
  EXPECT_EQ((*processing)["deleted_at"], "2025-01-01T00:00:00+00:00");
  EXPECT_TRUE(storage::load_memo_folder_view(db(), "m"));
  // The braced list gives the loop one pointer type, so this compiles only while the listed
  // loaders share one signature.
  for (auto* load : {&storage::load_memo_generation_view, &storage::load_memo_source_view}) {
    auto view = (*load)(db(), "m");
    ASSERT_FALSE(view);
    // A trashed memo gives the same error as an absent one, so a caller of these two views cannot
    // tell the cases apart.
    EXPECT_EQ(view.error().message, "Record not found");
  }
}

TEST_F(ProjectionsTest, MissingAndPurgingMemosAreNotFoundByAnyView) {
  write_memo(J(R"({"id":"p"})"));
  // Purging is a stronger state than trash: the processing and folder views still return a trashed
  // memo, but once this mark is set all four loaders answer as if the row were gone.
  ASSERT_TRUE(storage::mark_memo_purging(db(), "p"));
  for (const char* id : {"p", "missing"}) {
    for (auto* load : {&storage::load_memo_processing_view, &storage::load_memo_folder_view,
                       &storage::load_memo_generation_view, &storage::load_memo_source_view}) {
      auto view = (*load)(db(), id);
      ASSERT_FALSE(view) << id;
      EXPECT_EQ(view.error().message, "Record not found");
    }
  }
}

// The folder view tells whether a recording object exists and drops its contents. The recording
// with a path and a live transcript comes back as {}, the same as one stored empty, while a
// missing recording and the text "x" both come back as null.
TEST_F(ProjectionsTest, FolderViewRecordingIsAnEmptyObjectOrNull) {
  write_memo(J(R"({"id":"none"})"));
  write_memo(J(R"({"id":"empty","recording":{}})"));
  write_memo(J(R"({"id":"full","recording":{"path":"a.wav","live_transcript":{"segments":[1]}}})"));
  write_memo(J(R"({"id":"text","recording":"x"})"));
  EXPECT_EQ((*storage::load_memo_folder_view(db(), "none"))["recording"], nullptr);
  EXPECT_EQ((*storage::load_memo_folder_view(db(), "empty"))["recording"], Value::object());
  EXPECT_EQ((*storage::load_memo_folder_view(db(), "full"))["recording"], Value::object());
  EXPECT_EQ((*storage::load_memo_folder_view(db(), "text"))["recording"], nullptr);
}

TEST_F(ProjectionsTest, GenerationAndSourceViewsUseColumns) {
  // The explicit null in deleted_at must read as not trashed, since both views below refuse a
  // trashed memo.
  write_memo(J(R"({"id":"m","title":"t","source_path":"/a.m4a","segments":[1,2,3],"deleted_at":null,
    "generation":{"id":"g","processing_stages":["asr"]}})"));
  auto generation = storage::load_memo_generation_view(db(), "m");
  ASSERT_TRUE(generation);
  EXPECT_EQ(*generation, J(R"({"id":"m","title":"t","status":null,"created_at":null,"updated_at":null,"deleted_at":null,
    "generation":{"id":"g","log_attempt_id":null,"processing_stages":["asr"],"started_at":null},"processing_progress":null})"));
  auto source = storage::load_memo_source_view(db(), "m");
  ASSERT_TRUE(source);
  // The source view gives the number of segments, 3 for [1,2,3], in place of the segments, and
  // cuts generation down to its id. The generation view above keeps processing_stages but has no
  // segment count.
  EXPECT_EQ(*source, J(R"({"id":"m","source_path":"/a.m4a","source_name":null,"source_kind":null,"revision":null,
    "source_revision":null,"status":null,"generation":{"id":"g"},"segment_count":3,"processing_progress":null})"));
}

// ---------------------------------------------------------------------------------------------
// Chosen members

TEST_F(ProjectionsTest, MetaFieldsReturnPresentMembersAndWhetherTheWholeMemoIsNeeded) {
  write_memo(J(R"({"id":"plain","title":"t","status":"ready","speaker_names":{"A":"Ada"}})"));
  write_memo(J(R"({"id":"merged","merged":true})"));
  write_memo(J(R"({"id":"rec","recording":{}})"));
  write_memo(J(R"({"id":"cloud","provenance":{"asr":{"profile":"cloud"}}})"));
  write_memo(J(R"({"id":"stale","provenance":{"transcript_timing":{"validation":{"status":"stale"}}}})"));
  write_memo(J(R"({"id":"translated"})"));
  // The link to the memo sits in the payload's memo_id; the memo itself holds no sign of the
  // translation. The flag for this memo therefore has to come from a look at the records table.
  exec(R"(INSERT INTO records(id,kind,payload) VALUES('t1','translation','{"id":"t1","memo_id":"translated"}'))");

  // Two things can raise needs_full_memo: the names asked for and the state of the memo. The memo
  // "plain" gives false for title but true for speaker_names or segments. The rows rec, cloud,
  // stale and translated request nothing but the id and still expect true.
  struct Case {
    const char* id;
    std::vector<std::string> names;
    // Holds the members found in the meta part. An absent name is left out, not returned as null:
    // asking for title and absent gives {"title":"t"}. The segments row gives {} and still raises
    // the flag, so an empty result does not mean the memo lacks that member.
    const char* fields;
    bool needs_full;
  } cases[] = {
      {"plain", {"title", "absent"}, R"({"title":"t"})", false},
      {"plain", {}, R"({})", false},
      {"plain", {"speaker_names"}, R"({"speaker_names":{"A":"Ada"}})", true},
      {"plain", {"segments"}, R"({})", true},
      {"merged", {"merged"}, R"({"merged":true})", true},
      {"rec", {"id"}, R"({"id":"rec"})", true},
      {"cloud", {"id"}, R"({"id":"cloud"})", true},
      {"stale", {"id"}, R"({"id":"stale"})", true},
      {"translated", {"id"}, R"({"id":"translated"})", true},
  };
  for (const Case& c : cases) {
    auto got = storage::load_memo_meta_fields(db(), c.id, c.names);
    ASSERT_TRUE(got) << c.id << ": " << got.error().message;
    EXPECT_EQ(got->fields, J(c.fields)) << c.id;
    EXPECT_EQ(got->needs_full_memo, c.needs_full) << c.id;
  }
  auto missing = storage::load_memo_meta_fields(db(), "nope", {"title"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Record not found");
}

TEST_F(ProjectionsTest, CorruptTranslationRecordMakesEveryMemoNeedTheWholeMemo) {
  write_memo(J(R"({"id":"plain","title":"t"})"));
  // This payload is not JSON, so the memo it belongs to cannot be read from it. The memo "plain"
  // has no translation of its own, yet the flag must be raised, because the broken record might be
  // about it. The call still succeeds, so one bad record costs a full load and does not block
  // reading.
  exec(R"(INSERT INTO records(id,kind,payload) VALUES('bad','translation','{not json'))");
  auto got = storage::load_memo_meta_fields(db(), "plain", {"title"});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->needs_full_memo);
}

// Regression: names went into a JSON path unchecked, so "generation.id" read a nested member and
// "$" the whole meta part.
TEST_F(ProjectionsTest, MetaFieldNamesThatAreNotPlainAreLeftOut) {
  write_memo(J(R"({"id":"m","title":"t","generation":{"id":"g"},"a.b":1})"));
  // Unfit names are dropped without an error and the good one in the same list is still answered.
  // Worker writes differ: there such a name fails the whole call.
  auto got = storage::load_memo_meta_fields(db(), "m", {"generation.id", "$", "title[0]", "", "title"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->fields, J(R"({"title":"t"})"));
}

// ---------------------------------------------------------------------------------------------
// Inventory and source paths

TEST_F(ProjectionsTest, InventoryListsEveryRowByIdWithTextTimesOnly) {
  // The memos are written in the order b, a, c, d, so a result in id order cannot come from
  // insertion order. The created_at of 5 is a number and must be reported as no time at all.
  write_memo(J(R"({"id":"b","updated_at":"2025-01-02T00:00:00+00:00","created_at":5})"));
  write_memo(J(R"({"id":"a","created_at":"2025-01-01T00:00:00+00:00"})"));
  write_memo(J(R"({"id":"c","deleted_at":"x"})"));
  ASSERT_TRUE(storage::mark_memo_purging(db(), "c"));
  // The blob alone is 8388608 characters long, so the stored memo is longer than that once its id
  // and punctuation are added. This is the one row expected to have its last member true.
  write_memo(Value{{"id", "d"}, {"blob", std::string(8388608, 'x')}});
  auto rows = storage::list_memo_inventory(db());
  ASSERT_TRUE(rows);
  // After the id come the purging mark, updated_at, created_at and the flag raised for the very
  // large memo. Row c shows that a purging memo is still listed here, although the views hide it.
  std::vector<storage::MemoInventoryRow> expected = {
      {"a", false, std::nullopt, "2025-01-01T00:00:00+00:00", false},
      {"b", false, "2025-01-02T00:00:00+00:00", std::nullopt, false},
      {"c", true, std::nullopt, std::nullopt, false},
      {"d", false, std::nullopt, std::nullopt, true},
  };
  EXPECT_EQ(*rows, expected);
}

TEST_F(ProjectionsTest, SourcePathsAreTextsOfNonPurgingMemosNewestFirst) {
  write_memo(J(R"({"id":"a","source_path":"/a"})"));
  write_memo(J(R"({"id":"b","source_path":7})"));
  // A trashed memo keeps its source path in the list. Purging is what takes a path out, as d
  // shows, and the number in b is skipped because it is not text.
  write_memo(J(R"({"id":"c","source_path":"/c","deleted_at":"x"})"));
  write_memo(J(R"({"id":"d","source_path":"/d"})"));
  ASSERT_TRUE(storage::mark_memo_purging(db(), "d"));
  auto paths = storage::list_memo_source_paths(db());
  ASSERT_TRUE(paths);
  // The later memo c comes before a, which pins the order as well as the contents.
  EXPECT_EQ(*paths, (std::vector<std::string>{"/c", "/a"}));
}

// ---------------------------------------------------------------------------------------------
// Targeted writes

TEST_F(ProjectionsTest, ProgressTouchSetsUpdatedAtAndOptionalProgress) {
  // The deleted_at member makes this a trashed memo, and the touches below must still succeed on
  // it.
  write_memo(J(R"({"id":"m","deleted_at":"x","processing_progress":{"pct":1}})"));
  // With no progress given, the stamp moves and the stored progress stays at {"pct":1}. Passing a
  // value further down replaces the object.
  ASSERT_TRUE(storage::touch_memo_progress(db(), "m", std::nullopt, clock));
  EXPECT_EQ(meta("m")["updated_at"], "2025-03-01T09:05:07+00:00");
  EXPECT_EQ(meta("m")["processing_progress"], J(R"({"pct":1})"));
  // The fraction appears in the stamp when there is one: 120 ms turns 09:05:07 into 09:05:07.120.
  clock.advance(std::chrono::milliseconds(120));
  ASSERT_TRUE(storage::touch_memo_progress(db(), "m", J(R"({"pct":50,"stage":"asr"})"), clock));
  EXPECT_EQ(meta("m")["updated_at"], "2025-03-01T09:05:07.120+00:00");
  EXPECT_EQ(meta("m")["processing_progress"], J(R"({"pct":50,"stage":"asr"})"));
  auto missing = storage::touch_memo_progress(db(), "nope", std::nullopt, clock);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Record not found");
}

TEST_F(ProjectionsTest, WorkerFieldsWriteOnlyWhileTheTaskOwnsTheMemo) {
  write_memo(J(R"({"id":"m","status":"transcribing","generation":{"id":"g1"}})"));
  // The third argument is the generation id the worker believes it holds, and the write goes
  // through because the stored id is also "g1". The nested step must be stored as a JSON object;
  // stored as text it would fail the comparison below.
  ASSERT_TRUE(storage::memo_save_worker_fields(db(), "m", "g1", J(R"({"status":"diarizing","step":{"n":2}})"), clock));
  Value m = meta("m");
  EXPECT_EQ(m["status"], "diarizing");
  EXPECT_EQ(m["step"], J(R"({"n":2})"));
  EXPECT_EQ(m["updated_at"], "2025-03-01T09:05:07+00:00");

  // These are another task's id, a claim that no generation exists, and a value of the wrong type.
  // None equals the stored "g1", so each must be refused.
  for (const Value& stale : {Value("g0"), Value(nullptr), Value(1)}) {
    auto st = storage::memo_save_worker_fields(db(), "m", stale, J(R"({"status":"x"})"), clock);
    ASSERT_FALSE(st) << stale.dump();
    EXPECT_EQ(st.error().message, "This processing task no longer owns the recording");
  }
  // The refused calls tried to set the status to "x", so the old value shows that the ownership
  // check and the write act together.
  EXPECT_EQ(meta("m")["status"], "diarizing");
}

TEST_F(ProjectionsTest, WorkerFieldsExpectingNullMatchAMemoWithoutGeneration) {
  // Here generation exists but has no id, while the next memo has no generation at all. An
  // expected id of null must match both forms. In SQL a plain "=" against NULL would match
  // neither.
  write_memo(J(R"({"id":"m","generation":{"phase":"x"}})"));
  write_memo(J(R"({"id":"n"})"));
  EXPECT_TRUE(storage::memo_save_worker_fields(db(), "m", nullptr, J(R"({"status":"a"})"), clock));
  EXPECT_TRUE(storage::memo_save_worker_fields(db(), "n", nullptr, J(R"({"status":"a"})"), clock));
  // Once another task has put an id in, the same null expectation no longer holds and the write
  // must fail.
  exec("UPDATE memo_meta SET meta_json = json_set(meta_json, '$.generation.id', 'g') WHERE id='m'");
  EXPECT_FALSE(storage::memo_save_worker_fields(db(), "m", nullptr, J(R"({"status":"b"})"), clock));
}

TEST_F(ProjectionsTest, WorkerFieldsFailForTrashedPurgingAndMissingMemos) {
  write_memo(J(R"({"id":"t","generation":{"id":"g"}})"));
  trash("t");
  write_memo(J(R"({"id":"p","generation":{"id":"g"}})"));
  ASSERT_TRUE(storage::mark_memo_purging(db(), "p"));
  // The stored id "g" matches for the first two memos, so what refuses them is the trash and
  // purging state. All three give the ownership error and not "Record not found", which leaves a
  // worker with a single answer that means stop.
  for (const char* id : {"t", "p", "missing"}) {
    auto st = storage::memo_save_worker_fields(db(), id, "g", J(R"({"status":"x"})"), clock);
    ASSERT_FALSE(st) << id;
    EXPECT_EQ(st.error().message, "This processing task no longer owns the recording");
  }
}

TEST_F(ProjectionsTest, WorkerFieldsRefuseColdFieldsBeforeWriting) {
  write_memo(J(R"({"id":"m","status":"a","generation":{"id":"g"}})"));
  // There is no WHERE here, so the test relies on holding exactly one memo. Comparing the raw text
  // later also catches a changed updated_at.
  std::string before = text("SELECT meta_json FROM memo_meta");
  // The status alone would be allowed. Sent together with segments it must not be saved either, so
  // the names have to be checked before the first write.
  auto st = storage::memo_save_worker_fields(db(), "m", "g", J(R"({"status":"b","segments":[]})"), clock);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "Cannot partial-update cold/nested-split field 'segments' via memo_save_worker_fields");
  // The first cold name in ascending order is named.
  st = storage::memo_save_worker_fields(db(), "m", "g", J(R"({"summary":1,"recording":{}})"), clock);
  EXPECT_EQ(st.error().message, "Cannot partial-update cold/nested-split field 'recording' via memo_save_worker_fields");
  EXPECT_EQ(text("SELECT meta_json FROM memo_meta"), before);
}

// Regression: a field name went into the json_set path unchecked, so a worker could write
// "generation.id" (taking the memo over) or reach into a cold member ("recording.live_transcript").
TEST_F(ProjectionsTest, WorkerFieldNamesMustBePlainMemberNames) {
  write_memo(J(R"({"id":"m","generation":{"id":"g"},"recording":{"path":"a"}})"));
  std::string before = text("SELECT meta_json FROM memo_meta");
  for (const char* name : {"generation.id", "recording.path", "a[0]", "$", "", "a b", "st\"atus"}) {
    Value fields = Value::object();
    // Creates one member whose key is this literal text; the dot or bracket is not followed as a
    // path here. The names include an empty one, one with a space and one with a quote, which
    // could each break or redirect a JSON path.
    fields[name] = "x";
    auto st = storage::memo_save_worker_fields(db(), "m", "g", fields, clock);
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().message, "Cannot partial-update field '" + std::string(name) +
                                      "' via memo_save_worker_fields: names hold only letters, digits and '_'");
  }
  EXPECT_EQ(text("SELECT meta_json FROM memo_meta"), before);
  // Upper case letters, digits and the underscore are accepted, so the rule is not limited to the
  // lower case names used elsewhere.
  EXPECT_TRUE(storage::memo_save_worker_fields(db(), "m", "g", J(R"({"Step_2":1})"), clock));
}

TEST_F(ProjectionsTest, DurationIsStoredAsNumberOrNullForAnyRow) {
  write_memo(J(R"({"id":"m"})"));
  ASSERT_TRUE(storage::set_memo_duration(db(), "m", 12.5));
  EXPECT_EQ(text("SELECT json_extract(meta_json, '$.duration') FROM memo_meta"), "12.5");
  // JSON has no NaN, so it must become null. json_type returns the text "null" for a stored null
  // but SQL NULL for an absent member, so this also shows that the member exists.
  ASSERT_TRUE(storage::set_memo_duration(db(), "m", std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(text("SELECT json_type(meta_json, '$.duration') FROM memo_meta"), "null");
  ASSERT_TRUE(storage::mark_memo_purging(db(), "m"));
  // Unlike the progress touch and the worker write, this one still reaches a purging row. The
  // result "3.0" shows the value is kept as a real number and not turned into an integer.
  ASSERT_TRUE(storage::set_memo_duration(db(), "m", 3.0));
  EXPECT_EQ(text("SELECT json_extract(meta_json, '$.duration') FROM memo_meta"), "3.0");
  // An unknown id counts as success, so a true result does not prove that a row was written.
  EXPECT_TRUE(storage::set_memo_duration(db(), "missing", 1.0));
}

TEST_F(ProjectionsTest, AfterPurgingMarkOnlyDurationAndMarkStillWrite) {
  write_memo(J(R"({"id":"m","generation":{"id":"g"}})"));
  ASSERT_TRUE(storage::mark_memo_purging(db(), "m"));
  // Marking twice must succeed, so a repeated purge request is harmless to the caller.
  ASSERT_TRUE(storage::mark_memo_purging(db(), "m"));
  EXPECT_EQ(count("SELECT purging FROM memo_meta"), 1);
  EXPECT_EQ(storage::touch_memo_progress(db(), "m", std::nullopt, clock).error().message, "Record not found");
  auto patched = storage::update_memo_meta(db(), "m", [](Value& v) { v["x"] = 1; });
  ASSERT_TRUE(patched);
  // The result has two layers: the call worked, but its optional is empty because no memo was open
  // to the patch. The touch and the field load report the same state as an error.
  EXPECT_FALSE(patched->has_value());
  EXPECT_EQ(storage::load_memo_meta_fields(db(), "m", {"id"}).error().message, "Record not found");
}

// ---------------------------------------------------------------------------------------------
// Meta patch

TEST_F(ProjectionsTest, MetaOnlyPatchLeavesTheBodyUnread) {
  write_memo(Value{{"id", "m"}, {"status", "transcribing"}, {"segments", std::vector<int>(50000, 7)}});
  // The watch below is attached to a second connection, opened after the memo was written through
  // db(), so the reads it reports belong to the patches made on that connection.
  storage::Connection fresh = open_other();
  wdb_test::TableReadWatch watch(fresh);
  auto patched = storage::update_memo_meta(fresh, "m", [](Value& v) { v["status"] = "ready"; });
  // Both layers are tested: the first for an error, the second for a memo that was found. The
  // double dereference below needs both to hold.
  ASSERT_TRUE(patched && *patched) << (patched ? "" : patched.error().message);
  EXPECT_EQ((**patched)["status"], "ready");
  EXPECT_FALSE(watch.read("memo_bodies"));
  EXPECT_EQ(meta("m")["status"], "ready");
  // A patch that needs the whole memo does read it.
  ASSERT_TRUE(storage::update_memo_meta(fresh, "m", [](Value& v) { v["deleted_at"] = "2025-01-01T00:00:00+00:00"; }));
  EXPECT_TRUE(watch.read("memo_bodies"));
  // The full save must carry the old body along. A count of 50000 after it shows that the segments
  // were not lost when the patch changed nothing but deleted_at.
  EXPECT_EQ(count("SELECT segment_count FROM memo_meta"), 50000);
}

TEST_F(ProjectionsTest, PatchTouchingBodyDependentMembersSavesTheWholeMemo) {
  int reconciled = 0;
  workspace_database::NeighbourHooks h;
  // Used as a probe for the kind of save: a save of the whole memo is expected to call this hook
  // once, a write of the meta part alone not to call it.
  h.reconcile_memo_translations = [&](storage::Connection&, const Value&) -> core::Status {
    ++reconciled;
    return {};
  };
  use_hooks(std::move(h));
  write_memo(J(R"({"id":"m","segments":[{"speaker":"A"}],"summary":"body"})"));
  // The first write_memo may run the hook too, so counting starts afresh after it.
  reconciled = 0;

  struct Case {
    const char* name;
    storage::MetaPatch patch;
    bool full;
  } cases[] = {
      {"plain member", [](Value& v) { v["title"] = "t"; }, false},
      {"deleted_at", [](Value& v) { v["deleted_at"] = "2025-01-01T00:00:00+00:00"; }, true},
      {"speaker_names", [](Value& v) { v["speaker_names"] = Value{{"A", "Ada"}}; }, true},
      {"recording", [](Value& v) { v["recording"] = Value::object(); }, true},
      {"body member in meta", [](Value& v) { v["summary"] = "from patch"; }, true},
  };
  for (const Case& c : cases) {
    // Taken anew for each case, because the counter keeps growing through the loop.
    int before = reconciled;
    auto patched = storage::update_memo_meta(db(), "m", c.patch);
    ASSERT_TRUE(patched && *patched) << c.name;
    EXPECT_EQ(reconciled - before, c.full ? 1 : 0) << c.name;
  }
  // The patch's own body member won over the stored one, and the body survived every full save.
  auto loaded = storage::load_memo(db(), "m");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((**loaded)["summary"], "from patch");
  EXPECT_EQ((**loaded)["segments"], J(R"([{"speaker":"A"}])"));
  // Derived from the speaker in the segments, so it stays "A" although speaker_names now shows
  // that speaker as Ada.
  EXPECT_EQ(text("SELECT speaker_ids_json FROM memo_meta"), R"(["A"])");
  // json_extract gives NULL for an absent member, so "1" means the patched summary was moved to
  // the body and left no copy in the meta part.
  EXPECT_EQ(text("SELECT json_extract(meta_json, '$.summary') IS NULL FROM memo_meta"), "1");
}

TEST_F(ProjectionsTest, ReconstructionWaitingPatchCreatesItsObject) {
  // Memo a starts with an explicit null, which has to be replaced by an object before
  // speaker_stage can be set. Memo b already has an object, and its member other must survive.
  write_memo(J(R"({"id":"a","processing_stopped":true,"recorder_reconstruction":null})"));
  write_memo(J(R"({"id":"b","recorder_reconstruction":{"other":1}})"));
  ASSERT_TRUE(storage::mark_reconstruction_waiting_for_model(db(), "a"));
  ASSERT_TRUE(storage::mark_reconstruction_waiting_for_model(db(), "b"));
  // Comparing the whole meta part also shows that processing_stopped is cleared and that this
  // patch adds no updated_at.
  EXPECT_EQ(meta("a"), J(R"({"id":"a","processing_stopped":false,"recorder_reconstruction":{"speaker_stage":"waiting_for_model"}})"));
  EXPECT_EQ(meta("b")["recorder_reconstruction"], J(R"({"other":1,"speaker_stage":"waiting_for_model"})"));
  auto missing = storage::mark_reconstruction_waiting_for_model(db(), "missing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

// ---------------------------------------------------------------------------------------------
// Recovery patch

struct RecoveryCase {
  // Becomes part of the test name, so it must be unique and made of letters, digits and
  // underscores, as GoogleTest requires.
  const char* name;
  const char* memo;
  storage::RecoveryDecision decision;
  const char* expected_changes;  // members of the written meta part that must equal these
  // Set for a restart and left empty for the other decisions. Owed automatic work, such as
  // auto_processing.summary at "waiting-model" or a recorder state at "pending", gives
  // "requeue_automatic", and the status becomes ready if asr_complete is true and draft if not.
  // With nothing owed, or with the memo in the trash, it is "park_stopped" and the status becomes
  // cancelled.
  std::optional<std::string> action;
};

// Keeps the table rows short. Three of the flags are plain booleans side by side, so their order
// matters: resume, merged, restart. The generation may be null, and action stays unset because
// recovery fills it in.
storage::RecoveryDecision decision(bool active, Value generation, bool resume, bool merged, bool restart) {
  storage::RecoveryDecision d;
  d.was_active = active;
  d.interrupted_generation_id = std::move(generation);
  d.resume_when_ready = resume;
  d.merged_speakers_pending = merged;
  d.restart_interrupted = restart;
  return d;
}

// In the first row generation "g" with attempt "a1" is cleared to a null id but keeps its attempt,
// and both values are copied to processing_log_lineage so the interrupted run can still be traced.
// A generation without an attempt gives an attempt_id of null. The row with no flag keeps its
// status and generation and gains just the lineage. A merged memo goes to waiting_speakers, where
// an unmerged one with a finished transcript becomes ready.
const RecoveryCase kRecoveryCases[] = {
    {"resume_when_ready",
     R"({"id":"m","status":"diarizing","asr_complete":true,"recorder_summary_state":"running",
        "generation":{"id":"g","log_attempt_id":"a1"},"speaker_diarization":{"state":"running","resume_when_ready":true}})",
     decision(true, "g", true, false, false),
     R"({"status":"ready","step":"Transcript ready · speaker identification will continue","auto_retry":null,
        "recorder_summary_state":"cancelled","generation":{"id":null,"log_attempt_id":"a1","phase":"transcript-ready"},
        "speaker_diarization":{"state":"waiting-model","resume_when_ready":true,"updated_at":"2025-03-01T09:05:07+00:00"},
        "processing_log_lineage":{"task_id":"g","attempt_id":"a1"}})",
     std::nullopt},
    {"resume_when_ready_merged_with_intent",
     R"({"id":"m","status":"diarizing","merged":true,"recorder_reconstruction_intent":{"enabled":true}})",
     decision(true, nullptr, true, false, false),
     R"({"status":"waiting_speakers","recorder_reconstruction":{"speaker_stage":"waiting_for_model"}})", std::nullopt},
    {"merged_speakers_pending",
     R"({"id":"m","status":"diarizing","processing_stopped":true,"generation":{"id":"g"}})",
     decision(true, "g", false, true, false),
     R"({"status":"waiting_speakers","processing_stopped":false,"generation":{"id":null},
        "recorder_reconstruction":{"speaker_stage":"waiting_for_model"},"processing_log_lineage":{"task_id":"g","attempt_id":null}})",
     std::nullopt},
    {"restart_requeues_when_automatic_processing_is_owed",
     R"({"id":"m","status":"transcribing","asr_complete":true,"auto_processing":{"summary":"waiting-model"},"generation":{"id":"g"}})",
     decision(true, "g", false, false, true),
     R"({"status":"ready","processing_stopped":false,"generation":{"id":null,"phase":"transcript-ready"},
        "step":"Transcript ready · waiting to continue","auto_retry":null})",
     "requeue_automatic"},
    {"restart_requeues_draft_without_transcript",
     R"({"id":"m","status":"transcribing","recorder_transcription_state":"pending"})",
     decision(true, nullptr, false, false, true),
     R"({"status":"draft","generation":{"id":null,"phase":null},"step":"Waiting to continue transcription"})",
     "requeue_automatic"},
    {"restart_parks_when_nothing_is_owed",
     R"({"id":"m","status":"transcribing","generation":{"id":"g"}})", decision(true, "g", false, false, true),
     R"({"status":"cancelled","processing_stopped":true,"generation":{"id":null},"step":"Interrupted when the app closed"})",
     "park_stopped"},
    {"restart_parks_a_trashed_memo",
     R"({"id":"m","status":"transcribing","auto_processing":{"summary":"waiting-model"},"deleted_at":"2025-01-01T00:00:00+00:00"})",
     decision(true, nullptr, false, false, true),
     R"({"status":"cancelled","processing_stopped":true,"step":"Interrupted when the app closed"})", "park_stopped"},
    {"no_flag_only_lineage",
     R"({"id":"m","status":"queued","generation":{"id":"g"}})", decision(true, "g", false, false, false),
     R"({"status":"queued","generation":{"id":"g"},"processing_log_lineage":{"task_id":"g","attempt_id":null}})",
     std::nullopt},
    {"inactive_memo_gets_no_lineage",
     R"({"id":"m","status":"cancelled","processing_stopped":true,"recorder_summary_state":"pending"})",
     decision(false, "g", false, false, true), R"({"status":"draft","processing_stopped":false})", "requeue_automatic"},
};

class RecoveryTest : public ProjectionsTest, public ::testing::WithParamInterface<RecoveryCase> {};

TEST_P(RecoveryTest, AppliesTheDecision) {
  const RecoveryCase& c = GetParam();
  write_memo(J(c.memo));
  // A copy is needed because recovery writes the chosen action into the decision, while the
  // parameter is const.
  storage::RecoveryDecision d = c.decision;
  auto written = storage::recover_interrupted_memo(db(), "m", d, clock);
  ASSERT_TRUE(written && *written) << (written ? "nothing written" : written.error().message);
  Value stored = meta("m");
  // The caller gets the meta part exactly as stored, so it need not be read again.
  EXPECT_EQ(stored, **written);
  const Value expected = J(c.expected_changes);
  // Checks the named members and leaves others free. A nested object such as generation is
  // compared whole, so its expected text must list each of its members.
  for (auto& [key, value] : expected.items()) EXPECT_EQ(stored[key], value) << key;
  // Lineage needs both an active memo and a text id. The row with decision(false, "g", ...) fails
  // the first condition and those with a null generation fail the second, so neither may gain the
  // member.
  if (!c.decision.was_active || !c.decision.interrupted_generation_id.is_string()) {
    EXPECT_FALSE(stored.contains("processing_log_lineage"));
  }
  EXPECT_EQ(d.action, c.action);
}

// Uses the case name in place of an index, so a failure reads as
// Cases/RecoveryTest.AppliesTheDecision/resume_when_ready.
INSTANTIATE_TEST_SUITE_P(Cases, RecoveryTest, ::testing::ValuesIn(kRecoveryCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ProjectionsTest, RecoveryOfAMissingMemoWritesNothing) {
  // Restart is requested, which sets an action for a memo that exists. Here action must stay
  // empty, or a caller could queue work for a memo that is gone.
  storage::RecoveryDecision d = decision(true, "g", false, false, true);
  auto written = storage::recover_interrupted_memo(db(), "missing", d, clock);
  ASSERT_TRUE(written);
  EXPECT_FALSE(written->has_value());
  EXPECT_FALSE(d.action.has_value());
}

TEST_F(ProjectionsTest, RecoveryWritesTheMetaPartAloneForALargeBody) {
  // No automatic work is owed, so recovery parks the memo, and that is why the status ends as
  // cancelled. The 20000 segments stay in the body, which must not be read for this.
  write_memo(Value{{"id", "m"}, {"status", "transcribing"}, {"segments", std::vector<std::string>(20000, "text")}});
  storage::Connection fresh = open_other();
  wdb_test::TableReadWatch watch(fresh);
  storage::RecoveryDecision d = decision(true, nullptr, false, false, true);
  ASSERT_TRUE(storage::recover_interrupted_memo(fresh, "m", d, clock));
  EXPECT_FALSE(watch.read("memo_bodies"));
  EXPECT_EQ(meta("m")["status"], "cancelled");
}

}  // namespace

}  // namespace memo_projections_test

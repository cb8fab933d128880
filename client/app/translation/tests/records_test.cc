/*
 * Exercises the life of stored translation records: request, reuse, edit, trash and restore,
 * source change, and adoption of refined text. Each test stores records in a real temporary
 * database, calls one operation and reads the record back. Two values carry most of the checks:
 * the source hash tells whether a translation still fits its transcript, and the job token tells
 * whether a record was taken over by new work. Tests start from a finished record with token "t0",
 * so a token still equal to "t0" means the record was left alone.
 */
#include "translation/records.h"

#include <gtest/gtest.h>

#include "core/journal.h"
#include "core/uuid.h"
#include "storage/schema.h"
#include "testing/json.h"
#include "testing/temp_dir.h"
#include "translation/source.h"
#include "translation/upkeep.h"
#include "workspace_database/record_store.h"

namespace translation::records_tests {
namespace {

using core::json::Value;
namespace wdb = workspace_database;

Value J(std::string_view text) { return vtest::json(text); }

// A real workspace database with one recording, and verbs over its translation records.
class TranslationRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT failure in SetUp makes the framework skip the test body, so tests can use db_
    // without checking it.
    auto conn = storage::Connection::open(dir_.file("voice.sqlite3").string());
    ASSERT_TRUE(conn) << conn.error().message;
    db_ = std::move(*conn);
    ASSERT_TRUE(db_.exec("PRAGMA journal_mode=WAL;"));
    auto schema = storage::ensure_core_schema(db_);
    ASSERT_TRUE(schema) << schema.error().message;
    save_memo(memo());
  }

  // Segment 1 is blank on purpose: a finished translation has entries for sources 0 and 2 only. A
  // null deleted_at means the recording is not in the trash.
  static Value memo() {
    return J(R"({"id":"m1","title":"Standup","status":"ready","revision":1,"deleted_at":null,
      "segments":[{"id":0,"start":0.0,"end":1.0,"text":"你好","speaker":"A"},
                  {"id":1,"start":1.0,"end":2.0,"text":"  ","speaker":"A"},
                  {"id":2,"start":2.0,"end":3.0,"text":"再见","speaker":"B"}]})");
  }
  // ASSERT leaves only this helper, not the calling test, which runs on after a failed save. The
  // same holds for store().
  void save_memo(const Value& m) {
    auto st = wdb::save_record(db_, "memo", m);
    ASSERT_TRUE(st) << st.error().message;
  }
  Value load(std::string_view id) {
    auto r = wdb::load_record(db_, kRecordKind, id);
    // EXPECT is used because ASSERT cannot return from a function with a result. A failed load
    // gives a null value and the test goes on.
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : Value();
  }
  void store(const Value& record) { ASSERT_TRUE(wdb::save_record(db_, kRecordKind, record)); }
  core::Result<RequestOutcome> request(std::string_view body) {
    return request_transcript_translation(db_, "m1", J(body), "qwen3.5-2b");
  }
  // Hashes the fixture's original transcript, not the stored one, so it keeps giving the old hash
  // after a test saves an edited recording.
  std::string hash() { return *transcript_source_hash(memo()); }
  // A finished translation of the current transcript.
  Value ready_record(std::string_view target = "auto") {
    // Source hash and requested hash agree, which makes the record current. Revision 3 and token
    // "t0" are the starting points that later checks count from.
    Value r = new_translation_record(translation_record_id("m1", target), "m1", target);
    r["status"] = "ready";
    r["source_hash"] = hash();
    r["requested_source_hash"] = hash();
    r["revision"] = 3;
    r["job_token"] = "t0";
    r["segments"] = J(R"([{"source_id":0,"text":"Hello hello"},{"source_id":2,"text":"Bye"}])");
    r["text"] = "Hello hello\n\nBye";
    return r;
  }

  // Members are destroyed in reverse order, so the connection goes before the directory that holds
  // its file. Keep dir_ first.
  vtest::TempDir dir_;
  storage::Connection db_;
};

TEST_F(TranslationRecords, OneRecordPerRecordingAndTarget) {
  auto a = request(R"({"target_language":"auto"})");
  auto z = request(R"({"target_language":"zh"})");
  ASSERT_TRUE(a && z);
  EXPECT_NE(a->reply["id"], z->reply["id"]);
  EXPECT_EQ(a->reply["id"], translation_record_id("m1", "auto"));
  EXPECT_TRUE(std::string(a->reply["id"]).starts_with("translation:"));
  // The prefix "translation:" takes 12 characters and is followed by 64 more.
  EXPECT_EQ(std::string(a->reply["id"]).size(), 12u + 64u);
  Value stored = load(a->reply["id"].get<std::string>());
  EXPECT_EQ(stored["status"], "pending");
  EXPECT_EQ(stored["requested_source_hash"], hash());
  EXPECT_EQ(stored["requested_model"], "qwen3.5-2b");
  EXPECT_EQ(stored["context_tokens"], 4096);
  EXPECT_EQ(stored["revision"], 0);
  // A new request gets a random (version 4) token, so two jobs for the same record can be told
  // apart.
  EXPECT_EQ(core::Uuid::parse(stored["job_token"].get<std::string>())->version(), 4);
  EXPECT_TRUE(a->queue);
}

TEST_F(TranslationRecords, RequestRefusalsWriteNothing) {
  struct Case {
    const char* body;
    std::string_view error;
  } cases[] = {
      {R"({"object":"summary"})", kOnlyTranscript},
      {R"({"target_language":"fr"})", "This language pair is not available"},
      {R"({"target_language":"ZH"})", "This language pair is not available"},
      {R"({"expected_source_hash":"abc"})", kExpectedHashForm},
      {R"({"expected_source_hash":12})", kExpectedHashForm},
  };
  for (const auto& c : cases) {
    auto r = request(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message, c.error) << c.body;
  }
  std::string upper = hash();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // A hash made of digits alone has no upper-case form, and then there is nothing to test.
  // Otherwise the upper-case hash passes the form check but does not match, so the error is about
  // a changed source.
  if (upper != hash()) {
    auto r = request(Value{{"expected_source_hash", upper}}.dump());
    EXPECT_EQ(r.error().message, kSourceChangedReopen);
  }
  // None of the refused requests above may leave a record behind.
  EXPECT_TRUE(list_memo_translations(db_, "m1")->empty());
  Value trashed = memo();
  // Even false counts as trashed here; it is enough that deleted_at is not null.
  trashed["deleted_at"] = false;
  save_memo(trashed);
  EXPECT_EQ(request("{}").error().message, kRecordingInTrash);
}

TEST_F(TranslationRecords, ReadyRecordOfTheCurrentSourceIsReusedAndARepeatWritesNothing) {
  store(ready_record());
  auto r = request(R"({"expected_source_hash":")" + hash() + R"("})");
  ASSERT_TRUE(r) << r.error().message;
  // Nothing to do: the ready record already fits the transcript, and the unchanged token shows it
  // was not rewritten.
  EXPECT_FALSE(r->queue);
  EXPECT_EQ(load(translation_record_id("m1", "auto"))["job_token"], "t0");
  // A pending one of the current source is queued again, unchanged.
  Value pending = ready_record();
  pending["status"] = "pending";
  store(pending);
  auto again = request("{}");
  EXPECT_TRUE(again->queue);
  EXPECT_EQ(load(translation_record_id("m1", "auto"))["job_token"], "t0");
}

TEST_F(TranslationRecords, RequestAfterTheTranscriptChangedKeepsTheOldTranslationReadable) {
  // The request must not blank the record: the old text stays readable while the status returns to
  // pending. Only the token and the requested hash move to the new transcript.
  store(ready_record());
  Value edited = memo();
  edited["segments"][2]["text"] = "明天见";
  save_memo(edited);
  auto r = request("{}");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->queue);
  Value stored = load(translation_record_id("m1", "auto"));
  EXPECT_EQ(stored["status"], "pending");
  EXPECT_EQ(stored["text"], "Hello hello\n\nBye");
  EXPECT_NE(stored["job_token"], "t0");
  EXPECT_EQ(stored["requested_source_hash"], *transcript_source_hash(edited));
}

TEST_F(TranslationRecords, EditReplacesInEverySegmentAndRaisesTheRevision) {
  store(ready_record());
  const std::string id = translation_record_id("m1", "auto");
  // The revision is 3, but the string "3" does not match it: the type counts as well as the value.
  auto wrong = edit_translation(db_, "m1", id, J(R"({"expected_revision":"3","find":"hello","replace":"hi"})"));
  EXPECT_EQ(wrong.error().message, kTranslationChanged);
  EXPECT_EQ(edit_translation(db_, "m1", id, J(R"({"expected_revision":3,"find":""})")).error().message, kEnterFind);
  // Both matches in the first segment change: "Hello hello" becomes "Hi hi". The segment "Bye" has
  // no match and stays, and the full text is again the segments joined by a blank line.
  auto edited = edit_translation(db_, "m1", id, J(R"({"expected_revision":3,"find":"ello","replace":"i"})"));
  ASSERT_TRUE(edited) << edited.error().message;
  EXPECT_EQ(edited->at("text"), "Hi hi\n\nBye");
  EXPECT_EQ(edited->at("revision"), 4);
  EXPECT_EQ(edited->at("user_edited"), true);
  EXPECT_NE(edited->at("job_token"), "t0");
  // A search without a match is no error. It still counts as an edit and raises the revision from
  // 4 to 5; leaving out "replace" is accepted too.
  auto missing = edit_translation(db_, "m1", id, J(R"({"expected_revision":4,"find":"zzz"})"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->at("revision"), 5);
  Value changed = memo();
  changed["segments"][0]["text"] = "早上好";
  save_memo(changed);
  // The revision is right this time, so the refusal comes from the transcript having changed under
  // the translation.
  EXPECT_EQ(edit_translation(db_, "m1", id, J(R"({"expected_revision":5,"find":"Hi"})")).error().message,
            kSourceChangedEdit);
}

TEST_F(TranslationRecords, ArtifactsAreAttachedAndDeletedWithTheRecording) {
  Value m = memo();
  attach_translation_artifacts(db_, m);
  // With no records the member is still set, to an empty object, so readers need not test for it.
  EXPECT_EQ(m["translation_artifacts"], Value::object());
  store(ready_record("auto"));
  store(ready_record("en"));
  // A copy under another recording: it must neither be attached to m1 nor go when m1's
  // translations are deleted.
  Value other = ready_record();
  other["id"] = "translation:other";
  other["memo_id"] = "m2";
  store(other);
  attach_translation_artifacts(db_, m);
  EXPECT_EQ(m["translation_artifacts"].size(), 2u);
  EXPECT_EQ(m["translation_artifacts"][translation_record_id("m1", "en")]["current_source_hash"], hash());
  ASSERT_TRUE(delete_memo_translations(db_, "m1"));
  EXPECT_TRUE(list_memo_translations(db_, "m1")->empty());
  EXPECT_EQ(list_memo_translations(db_, "m2")->size(), 1u);
}

TEST_F(TranslationRecords, ADamagedRowIsSkippedWithoutARecordInsteadOfFailingTheSave) {
  auto sink = std::make_shared<runtime_journal::MemorySink>();
  // The journal sink is shared by the whole process, so the previous one is kept and put back
  // below.
  auto previous = runtime_journal::set_sink(sink);
  store(ready_record());
  // Written with plain SQL because save_record takes a JSON value and could not store this broken
  // text.
  ASSERT_TRUE(db_.exec("INSERT INTO records(id,kind,payload) VALUES('translation:bad','translation','{not json')"));
  auto listed = list_memo_translations(db_, "m1");
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(listed->size(), 1u);
  Value changed = memo();
  changed["segments"][0]["text"] = "早上好";
  // The ready record no longer fits the changed transcript and would be queued, so this also shows
  // that a null resume callback is accepted.
  EXPECT_TRUE(sync_memo_translations(db_, changed, nullptr));
  runtime_journal::set_sink(previous);
  EXPECT_TRUE(sink->events_named("record_skipped").empty());
  for (const auto& e : sink->entries()) EXPECT_NE(e.module, "translation") << e.event;
}

TEST_F(TranslationRecords, TrashFailsUnfinishedRecordsAndRestoreRequeuesThem) {
  // One unfinished and one finished record: trashing fails the first and leaves the second ready.
  Value running = ready_record("auto");
  running["status"] = "running";
  running["work_checkpoint"] = J(R"({"segments":[]})");
  store(running);
  store(ready_record("en"));
  std::vector<std::string> queued;
  auto resume = [&](std::string_view, std::string_view id) { queued.emplace_back(id); };

  Value trashed = memo();
  trashed["deleted_at"] = "2026-01-01T00:00:00Z";
  // The trashed recording is only passed in, never saved, so the sync goes by its argument and not
  // by the stored recording.
  ASSERT_TRUE(sync_memo_translations(db_, trashed, resume));
  Value failed = load(translation_record_id("m1", "auto"));
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["resume_on_restore"], true);
  EXPECT_EQ(failed["error"], kTrashedTranslation);
  EXPECT_EQ(load(translation_record_id("m1", "en"))["status"], "ready");
  EXPECT_TRUE(queued.empty());

  // Passing the recording with a null deleted_at acts as the restore. resume_on_restore is what
  // separates this record from one that failed for its own reasons, and it is cleared once used.
  ASSERT_TRUE(sync_memo_translations(db_, memo(), resume));
  Value restored = load(translation_record_id("m1", "auto"));
  EXPECT_EQ(restored["status"], "pending");
  EXPECT_EQ(restored["resume_on_restore"], false);
  // The partial work is dropped and the token renewed, so the translation starts afresh.
  EXPECT_FALSE(restored.contains("work_checkpoint"));
  EXPECT_NE(restored["job_token"], "t0");
  EXPECT_EQ(queued, std::vector<std::string>{translation_record_id("m1", "auto")});
}

TEST_F(TranslationRecords, ASourceChangeMarksRecordsStaleAndQueuesOnlyUneditedOnes) {
  store(ready_record("auto"));
  // A user's edits must not be overwritten by a new machine translation, so this record is marked
  // for review and not queued, unlike "auto".
  Value mine = ready_record("en");
  mine["user_edited"] = true;
  store(mine);
  std::vector<std::string> queued;
  auto resume = [&](std::string_view, std::string_view id) { queued.emplace_back(id); };
  ASSERT_TRUE(sync_memo_translations(db_, memo(), resume));
  EXPECT_TRUE(queued.empty()) << "an unchanged source touches nothing";

  Value changed = memo();
  changed["segments"][0]["text"] = "早上好";
  ASSERT_TRUE(sync_memo_translations(db_, changed, resume));
  EXPECT_EQ(queued, std::vector<std::string>{translation_record_id("m1", "auto")});
  Value edited = load(translation_record_id("m1", "en"));
  EXPECT_EQ(edited["status"], "stale");
  EXPECT_EQ(edited["manual_review_required"], true);
  EXPECT_EQ(edited["error"], kEditedSourceChanged);
  // Without segments there is nothing to translate, so no job may be queued even though the source
  // differs.
  Value none = J(R"({"id":"m1","segments":[]})");
  queued.clear();
  ASSERT_TRUE(sync_memo_translations(db_, none, resume));
  EXPECT_TRUE(queued.empty());
}

TEST_F(TranslationRecords, RefinedRecordsAreAdoptedUnlessChangedMeanwhile) {
  Value stored = ready_record();
  // A missing revision counts as 0, which is why the adopted record below has revision 1.
  stored.erase("revision");
  store(stored);
  // The copy carries token "t0". Adoption compares it with the stored token to notice changes made
  // since the refinement began.
  Value refined = stored;
  refined["origin"] = "bilingual-refinement";
  refined["text"] = "refined";
  ASSERT_TRUE(adopt_refined_translations(db_, memo(), {refined}));
  Value adopted = load(translation_record_id("m1", "auto"));
  EXPECT_EQ(adopted["revision"], 1);
  EXPECT_EQ(adopted["previous"]["text"], "Hello hello\n\nBye");
  EXPECT_EQ(adopted["source_hash"], hash());
  EXPECT_NE(adopted["job_token"], "t0");
  // The stored token moved on: the next refinement of the old token is refused.
  EXPECT_EQ(adopt_refined_translations(db_, memo(), {refined}).error().message, kEditedDuringRefinement);
}

}  // namespace
}  // namespace translation::records_tests

// Result backup and restore: what is kept, the keep/skip/restore rules of summary documents, the
// revision step, and the refusals that leave everything as it was.
#include "service_fixture.h"

#include "result_backup/result_backup.h"
#include "workspace_database/writer.h"

namespace wstest {
namespace {

class ResultBackup : public ServiceFixture {
 protected:
  // Calls the backup directly on the writer's connection, without a request. The guard is held
  // until the function returns, so the connection stays locked throughout the capture.
  core::Status capture(const Json& m) {
    auto guard = workspace_database::lock_writer_checked(ws_->writer());
    return result_backup::capture_result_backup(guard->connection(), m);
  }
  // Inserts the document or, if the id exists, replaces its payload only; the row keeps its
  // memo_id. The values are pasted into the SQL text, so ids and payloads used here must not
  // contain a single quote.
  void put_document(const std::string& id, const std::string& memo_id, const Json& payload) {
    exec("INSERT INTO summary_documents(id,memo_id,payload) VALUES('" + id + "','" + memo_id + "','" +
         payload.dump() + "') ON CONFLICT(id) DO UPDATE SET payload=excluded.payload");
  }
  // Gives a null value when there is no such row, so callers can test for a missing document with
  // is_null().
  Json document(const std::string& id) {
    auto guard = workspace_database::lock_writer_checked(ws_->writer());
    auto stmt = guard->connection().prepare("SELECT payload FROM summary_documents WHERE id=?1");
    (void)stmt->bind_text(1, id);
    auto row = stmt->step();
    return row && *row ? *core::json::parse(stmt->text_view(0)) : Json();
  }
  bool backup_exists(const std::string& id) {
    auto guard = workspace_database::lock_writer_checked(ws_->writer());
    return result_backup::has_result_backup(guard->connection(), id);
  }
  std::string all_rows(const std::string& id) {
    auto guard = workspace_database::lock_writer_checked(ws_->writer());
    auto stmt = guard->connection().prepare(
        "SELECT (SELECT group_concat(id || payload, ';') FROM summary_documents WHERE memo_id=?1) || '#' || "
        "COALESCE((SELECT group_concat(selected_summary_id) FROM memo_summary_state WHERE memo_id=?1), '')");
    (void)stmt->bind_text(1, id);
    auto row = stmt->step();
    const std::string docs = row && *row && !stmt->is_null(0) ? stmt->text(0) : "";
    return docs;
  }
};

TEST_F(ResultBackup, AMemoWithNothingToKeepGetsNoBackup) {
  EXPECT_EQ(capture(Json{{"title", "x"}}).error().message, "Missing recording ID");
  // A capture with nothing to keep still succeeds. The status alone does not tell whether a backup
  // was written, hence the separate check.
  ASSERT_TRUE(capture(memo("fresh", {{"segments", Json::array()}})));
  EXPECT_FALSE(backup_exists("fresh"));
  // The transcript is just as empty as above, but asr_complete marks it as a finished result, and
  // that alone is worth a backup.
  ASSERT_TRUE(capture(memo("done", {{"asr_complete", true}, {"segments", Json::array()}})));
  EXPECT_TRUE(backup_exists("done"));
}

TEST_F(ResultBackup, RestoreBringsBackTheKeptMembersAndFollowsTheDocumentRules) {
  const Json old_segments = Json::array({Json{{"id", 0}, {"text", "old words"}}});
  // Both revisions start at 7 and the transcript has one segment. The documents below refer to
  // these numbers as their source.
  Json m = memo("m", {{"revision", 7},
                      {"diarization_revision", 7},
                      {"segments", old_segments},
                      {"asr_complete", true},
                      {"speaker_names", {{"SPEAKER_0", "Ann"}}},
                      {"language", "en"}});
  write_memo(m);
  // Source revision 7 and one segment match the memo as it is captured. The same pair is written
  // again later with another body, to stand for an edit of the same summary.
  const Json same = {
      {"source_revision", 7}, {"source_segments", 1}, {"speaker_names", nullptr}, {"body", "v1"}};
  put_document("kept", "m", same);
  put_document("deleted", "m", Json{{"source_revision", 7}, {"body", "gone later"}});
  put_document("regenerated", "m", Json{{"source_revision", 7}, {"source_segments", 1}, {"body", "old"}});
  // Made from revision 3, so it does not belong to the captured transcript. The restore must not
  // move it to the new revision.
  put_document("other_rev", "m", Json{{"source_revision", 3}, {"body", "r3"}});
  exec("INSERT INTO memo_summary_state(memo_id,selected_summary_id) VALUES('m','kept')");
  // The capture has to run before the memo is changed below, because it is the only copy of the
  // old results.
  ASSERT_TRUE(capture(load_memo("m")));

  // A new transcription replaces everything.
  Json next = load_memo("m");
  next["segments"] = Json::array({Json{{"id", 0}, {"text", "new words"}}});
  next["revision"] = 9;
  next["diarization_revision"] = 9;
  // Added after the capture. The restore must clear it, since translations of the new words don't
  // fit the old ones.
  next["translations"] = Json{{"de", 1}};
  next.erase("language");
  write_memo(next);
  put_document(
      "kept", "m",
      Json{{"source_revision", 7}, {"source_segments", 1}, {"speaker_names", nullptr}, {"body", "edited"}});
  // This document now exists only in the backup, so the restore has to write it again.
  exec("DELETE FROM summary_documents WHERE id='deleted'");
  // Same id, but a source of revision 9 and two segments. The restore must see it as a newer
  // summary of another transcript and not overwrite it.
  put_document("regenerated", "m", Json{{"source_revision", 9}, {"source_segments", 2}, {"body", "new"}});
  exec("UPDATE memo_summary_state SET selected_summary_id='regenerated' WHERE memo_id='m'");

  auto restored = request("POST", "memos/m/restore-results");
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ((*restored)["segments"], old_segments);
  // One past the current 9, not a return to 7. A revision that went backwards could repeat a
  // number that was already used for other content.
  EXPECT_EQ((*restored)["revision"], 10);
  EXPECT_EQ((*restored)["diarization_revision"], 10);  // restored 7 equals the captured revision
  EXPECT_EQ((*restored)["language"], "en");
  EXPECT_TRUE((*restored)["translations"].is_null());  // the backup had none
  EXPECT_EQ((*restored)["status"], "ready");
  EXPECT_EQ((*restored)["step"], result_backup::kRestoredStep);
  EXPECT_EQ((*restored)["progress"], 100);
  EXPECT_EQ(document("kept")["body"], "edited");  // same source: later edits survive
  // The body is the later edit, but the source moves from 7 to 10, so the summary still refers to
  // the transcript that is now in place.
  EXPECT_EQ(document("kept")["source_revision"], 10);
  EXPECT_EQ(document("deleted")["body"], "gone later");
  EXPECT_EQ(document("deleted")["source_revision"], 10);
  EXPECT_EQ(document("regenerated")["body"], "new");  // another transcript: left alone
  EXPECT_EQ(document("regenerated")["source_revision"], 9);
  EXPECT_EQ(document("other_rev")["source_revision"], 3);

  // The backup stays: restoring again raises the revision again.
  auto again = request("POST", "memos/m/restore-results");
  // The revision goes from 10 to 11, which can only happen if the first restore did not use up the
  // backup.
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["revision"], 11);
}

TEST_F(ResultBackup, RestoreIsRefusedWhileBusyOrInTheTrashAndChangesNothing) {
  write_memo(memo("busy", {{"status", "transcribing"}, {"asr_complete", true}}));
  write_memo(memo("trashed", {{"deleted_at", "2024-06-01T00:00:00+00:00"}, {"asr_complete", true}}));
  write_memo(memo("none"));
  write_memo(memo("broken", {{"asr_complete", true}}));
  // "busy" and "trashed" get a real backup, so their refusal must come from the memo's state and
  // not from a missing backup.
  ASSERT_TRUE(capture(load_memo("busy")));
  ASSERT_TRUE(capture(load_memo("trashed")));
  // Written by hand to get a damaged payload: summary_documents is the number 3 where a list is
  // needed. The row exists, so the answer must differ from the one for a memo with no backup.
  exec(
      "INSERT INTO recording_result_backup(memo_id,payload) "
      "VALUES('broken','{\"fields\":{},\"summary_documents\":3,"
      "\"memo_summary_state\":[]}')");
  struct Case {
    const char* id;
    std::string_view error;
  };
  // "ghost" is never written, so it checks that the recording is looked up as well as the backup.
  for (const Case& c : {Case{"busy", result_backup::kBusy}, Case{"trashed", result_backup::kInTrash},
                        Case{"none", result_backup::kNoBackup}, Case{"broken", result_backup::kInvalidBackup},
                        Case{"ghost", "Record not found"}}) {
    const std::string before = stored_rows(c.id) + all_rows(c.id);
    auto answer = request("POST", std::string("memos/") + c.id + "/restore-results");
    ASSERT_FALSE(answer) << c.id;
    EXPECT_EQ(answer.error().message, c.error) << c.id;
    EXPECT_EQ(stored_rows(c.id) + all_rows(c.id), before) << c.id;
  }
}

TEST_F(ResultBackup, AFailureHalfWayRollsBackTheDocumentsAlreadyWritten) {
  write_memo(memo("m", {{"asr_complete", true}, {"revision", 1}}));
  put_document("d1", "m", Json{{"source_revision", 1}, {"body", "one"}});
  ASSERT_TRUE(capture(load_memo("m")));
  // With the table empty, finding d1 after the request could only mean that a half-done restore
  // was kept.
  exec("DELETE FROM summary_documents");
  // The second backed-up document is damaged: the first must not stay written.
  exec(
      "UPDATE recording_result_backup SET payload = json_set(payload, '$.summary_documents[1]', "
      "json('[\"d2\", 5]'))");
  // The capture held d1 at index 0, so setting index 1 adds a second entry. Its payload is 5
  // instead of an object, and the failure comes after a first document that is good.
  auto answer = request("POST", "memos/m/restore-results");
  EXPECT_EQ(answer.error().message, result_backup::kInvalidSummaryBackup);
  EXPECT_TRUE(document("d1").is_null());
  // Still 1. A restore that got through would have raised it to 2.
  EXPECT_EQ(load_memo("m")["revision"], 1);
}

}  // namespace
}  // namespace wstest

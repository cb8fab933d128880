// The small shared rules: naming, revisions, automatic work, row readers, passage pieces, preview
// locks, folder deletion and the front-end reports.
#include <condition_variable>
#include <mutex>

#include "service_fixture.h"

#include "core/uuid.h"
#include "shared_objects/diagnostics_writers.h"
#include "workspace/frontend_reports.h"
#include "workspace/memo_rules.h"
#include "workspace/record_access.h"
#include "workspace_database/row_readers.h"
#include "workspace_database/writer.h"

namespace wstest {
namespace service_rules_test {

class ServiceRules : public ServiceFixture {};

// A stored name takes up its stem, without the last extension. "Meeting.wav" and "Meeting (2).wav"
// take "Meeting" and "Meeting (2)", so the next free name is "Meeting (3)". "Call.wav.wav" loses
// one extension and takes "Call.wav", which gives "Call.wav (2)".
TEST_F(ServiceRules, UniqueSourceNamesCountUpFromTwo) {
  write_memo(memo("a", {{"source_name", "Meeting.wav"}}));
  write_memo(memo("b", {{"source_name", "Meeting (2).wav"}}));
  write_memo(memo("c", {{"source_name", "Call.wav.wav"}}));
  // Taken after the memos are written, because write_memo locks the writer itself.
  auto guard = workspace_database::lock_writer_checked(ws_->writer());
  auto& conn = guard->connection();
  EXPECT_EQ(*workspace::unique_recording_source_name(conn, "Meeting"), "Meeting (3)");
  EXPECT_EQ(*workspace::unique_recording_source_name(conn, "Other"), "Other");
  EXPECT_EQ(*workspace::unique_recording_source_name(conn, "Call.wav"), "Call.wav (2)");
}

// The revision steps when the memo's speaker names differ from the previous ones. The diarization
// revision moves along if it matched the old revision, and stays behind if it did not.
TEST(MemoRules, SpeakerNameChangesStepTheRevision) {
  struct Case {
    Json memo;
    Json previous;
    // The expected members after the call; Json() stands for one that reads as null.
    Json revision;
    Json diarization;
  };
  const Json names = {{"S0", "Ann"}};
  // Same names keep 7. Changed names turn 7 into 8, and a diarization revision of 7 follows to 8
  // while one of 6 stays. With both members missing the two count as equal, and both become 1. A
  // revision of -1 or 2.5 is not a usable count, so it restarts at 1 and the missing diarization
  // revision is left out.
  const Case cases[] = {
      {{{"speaker_names", names}, {"revision", 7}, {"diarization_revision", 7}}, names, 7, 7},
      {{{"speaker_names", names}, {"revision", 7}, {"diarization_revision", 7}}, Json(), 8, 8},
      {{{"speaker_names", names}, {"revision", 7}, {"diarization_revision", 6}}, Json(), 8, 6},
      {{{"speaker_names", names}}, Json(), 1, 1},
      {{{"speaker_names", names}, {"revision", -1}}, Json(), 1, Json()},
      {{{"speaker_names", names}, {"revision", 2.5}}, Json(), 1, Json()},
      {{{"revision", 3}}, Json(), 3, Json()},  // a missing member counts as null
  };
  for (const Case& c : cases) {
    // The call edits the memo in place, so each case works on a copy and c.memo stays as it was
    // for the failure text.
    Json m = c.memo;
    workspace::bump_revision_for_speaker_names(m, c.previous);
    EXPECT_EQ(core::json::member(m, "revision"), c.revision) << c.memo.dump();
    EXPECT_EQ(core::json::member(m, "diarization_revision"), c.diarization) << c.memo.dump();
  }
}

// One waiting state is enough, whether it is the summary held back by a conversation or either
// step of auto_processing. Steps that are "off" owe nothing, and neither does a state that is a
// number instead of text.
TEST(MemoRules, AutomaticWorkIsStillOwed) {
  EXPECT_TRUE(
      workspace::awaits_automatic_work(Json{{"recorder_summary_state", "suppressed_by_conversation"}}));
  EXPECT_TRUE(
      workspace::awaits_automatic_work(Json{{"auto_processing", {{"transcription", "waiting-model"}}}}));
  EXPECT_TRUE(workspace::awaits_automatic_work(
      Json{{"auto_processing", {{"summary", "waiting-cloud-authorization"}}}}));
  EXPECT_FALSE(workspace::awaits_automatic_work(
      Json{{"auto_processing", {{"transcription", "off"}, {"summary", "off"}}}}));
  EXPECT_FALSE(workspace::awaits_automatic_work(Json{{"recorder_transcription_state", 1}}));
}

// Each reader call steps the statement once, so the calls below must keep the order of the four
// VALUES rows. Swapping or adding a call shifts the later expectations to another row.
TEST_F(ServiceRules, RowReadersParseEachRowOrAnswerItsError) {
  auto guard = workspace_database::lock_writer_checked(ws_->writer());
  auto& conn = guard->connection();
  auto stmt = conn.prepare(
      "SELECT column1 FROM (VALUES ('null'), ('{\"id\":\"a\",\"duration\":3,\"x\":1}'), ('[1]'), ('nope'))");
  ASSERT_TRUE(stmt);
  // The outer star opens the result, the inner one the optional row: a stored JSON null is a row
  // that was read, not the end of rows.
  EXPECT_EQ(**workspace::payload_row(*stmt), Json());
  // The brief keeps four members: the extra "x" is dropped, and the missing title and folder_id
  // come out as null.
  EXPECT_EQ(**workspace::recording_brief_row(*stmt),
            (Json{{"id", "a"}, {"title", nullptr}, {"duration", 3}, {"folder_id", nullptr}}));
  // The array '[1]' parses but has no members to read, so the brief is four nulls and not an
  // error.
  EXPECT_EQ(**workspace::recording_brief_row(*stmt),
            (Json{{"id", nullptr}, {"title", nullptr}, {"duration", nullptr}, {"folder_id", nullptr}}));
  // The text 'nope' does not parse, which gives a result holding an error. The next call gives a
  // good result holding no row, so a caller can tell a damaged row from the end.
  EXPECT_FALSE(workspace::payload_row(*stmt));
  EXPECT_FALSE(*workspace::payload_row(*stmt));  // the end of rows
}

// Two neighbours join when the first one's end_byte equals the second one's start_byte and both
// have the same passage and the same start. The last three checks break one of these conditions
// each.
TEST(PassagePieces, ContiguousPiecesOfOnePassageJoin) {
  // Makes one piece whose defaults, passage 1 and start 0, suit joining; a test passes just the
  // values it wants to differ.
  auto piece = [](const char* text, int start_byte, int end_byte, Json passage = 1, double start = 0) {
    return Json{{"text", text},
                {"timing_basis", "original-passage-scope"},
                {"start", start},
                {"end", 5.0},
                {"source_memo_id", "m"},
                {"speaker_alignment_source",
                 {{"passage", passage}, {"start_byte", start_byte}, {"end_byte", end_byte}}}};
  };
  // The byte ranges 0-1, 1-2 and 2-3 touch, so three pieces become one that ends at byte 3.
  auto merged = workspace::merge_passage_pieces({piece("A", 0, 1), piece("B", 1, 2), piece("C", 2, 3)});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0]["text"], "ABC");
  EXPECT_EQ(merged[0]["speaker_alignment_source"]["end_byte"], 3);
  // Byte 1 to 2 is missing between these two, so they stay apart.
  EXPECT_EQ(workspace::merge_passage_pieces({piece("A", 0, 1), piece("B", 2, 3)}).size(), 2u);
  // The bytes touch, but the passages are 1 and 2.
  EXPECT_EQ(workspace::merge_passage_pieces({piece("A", 0, 1), piece("B", 1, 2, 2)}).size(), 2u);
  // Same passage and touching bytes, but the starts are 0 and 0.5.
  EXPECT_EQ(workspace::merge_passage_pieces({piece("A", 0, 1), piece("B", 1, 2, 1, 0.5)}).size(), 2u);
}

// At most sixteen recordings can have a preview lock at once, and a place is taken for as long as
// someone holds the handle.
TEST_F(ServiceRules, PreviewLocksAreBoundedPerRecording) {
  // An id must be one plain folder name; an empty one, a dot name or one with a slash is refused
  // with the text for an invalid id.
  for (const char* bad : {"", "a/b", "..", ".", "/abs"})
    EXPECT_EQ(workspace::preview_lock(dir_.path(), bad).error().message, workspace::kInvalidRecordingId)
        << bad;
  std::vector<workspace::PreviewLock> held;
  // Keeping the handles in `held` is what fills the sixteen places, m0 to m15.
  for (int i = 0; i < 16; ++i) held.push_back(*workspace::preview_lock(dir_.path(), "m" + std::to_string(i)));
  EXPECT_EQ(workspace::preview_lock(dir_.path(), "m16").error().message, workspace::kPreviewsBusy);
  // m3 already has its place, so a second request succeeds at the limit and gets the same lock
  // object.
  auto again = workspace::preview_lock(dir_.path(), "m3");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), held[3].get());
  // Dropping the last handle of m15 frees a place. Resetting `again` frees none, because held[3]
  // still holds m3. Fifteen recordings remain, and m16 fits.
  held.pop_back();
  again->reset();
  EXPECT_TRUE(workspace::preview_lock(dir_.path(), "m16"));
}

// Four memos start in the folder: a and b are live, t is in the Trash and p is being purged. The
// first two are moved out, t keeps its folder_id and gains the folder's name, and p is in neither
// count.
TEST_F(ServiceRules, DeletingAFolderMovesLiveMemosOutAndLabelsTrashedOnes) {
  write_record("folder", Json{{"id", "f"}, {"name", "Work"}});
  write_memo(memo("a", {{"folder_id", "f"}}));
  write_memo(memo("b", {{"folder_id", "f"}}));
  write_memo(memo("t", {{"folder_id", "f"}, {"deleted_at", "2024-06-01T00:00:00+00:00"}}));
  write_memo(memo("p", {{"folder_id", "f"}}));
  exec("UPDATE memo_meta SET meta_json = json_set(meta_json, '$.purging', json('true')) WHERE id='p'");
  {
    // This guard must be gone before load_memo below, which locks the writer again.
    auto guard = workspace_database::lock_writer_checked(ws_->writer());
    auto deleted = workspace::delete_folder(guard->connection(), "f", "Work");
    ASSERT_TRUE(deleted) << deleted.error().message;
    // Two live memos moved (a and b) and one trashed memo labelled (t).
    EXPECT_EQ(*deleted, (workspace::FolderDeletion{2, 1}));
    // An unknown folder is not an error: nothing is moved or labelled.
    EXPECT_EQ(*workspace::delete_folder(guard->connection(), "none", ""), (workspace::FolderDeletion{0, 0}));
    // An empty id means no folder and passes, while the id just deleted is refused.
    EXPECT_TRUE(workspace::ensure_folder_exists(guard->connection(), ""));
    EXPECT_EQ(workspace::ensure_folder_exists(guard->connection(), "f").error().message, "Record not found");
  }
  EXPECT_EQ(load_memo("a")["folder_id"], "");
  EXPECT_EQ(load_memo("t")["folder_id"], "f");
  EXPECT_EQ(load_memo("t")["trashed_folder_name"], "Work");
  auto events = journal_->events_named("deleted");
  // The deletion of "none" may have left an event too, so the count is a lower bound and the first
  // event is the one examined.
  ASSERT_GE(events.size(), 1u);
  // The count covers both groups, 2 moved and 1 labelled, and trashed_count repeats the second.
  EXPECT_EQ(events[0].fields["count"], 3);
  EXPECT_EQ(events[0].fields["trashed_count"], 1);
  EXPECT_EQ(events[0].fields["outcome"], "success");
}

// Values outside the vocabulary become "unknown" or null instead of failing the report, so text
// made up by the page does not pass through.
TEST(FrontendReports, FrontEndValuesAreReducedToAKnownVocabulary) {
  const Json n = workspace::normalize_mindmap_render_error(Json{{"stage", "Render"},
                                                                {"classification", std::string(65, 'a')},
                                                                {"mindmap_state", "stale"},
                                                                {"summary_id", std::string(129, 's')},
                                                                {"tree_present", 1},
                                                                {"revision", 2.5}});
  // "Render" fails on its capital letter, the 65-character classification and the 129-character
  // summary_id are refused, 1 is not a boolean and 2.5 is not a whole number. The classification
  // comes out under the name "error".
  EXPECT_EQ(n, (Json{{"stage", "unknown"},
                     {"error", "unknown"},
                     {"mindmap_state", "stale"},
                     {"summary_id", nullptr},
                     {"tree_present", nullptr},
                     {"revision", nullptr}}));
  const Json ok = workspace::normalize_mindmap_render_error(Json{{"stage", "decode"},
                                                                 {"classification", ""},
                                                                 {"summary_id", "s1"},
                                                                 {"tree_present", false},
                                                                 {"revision", 4}});
  // An empty classification is kept as it is, whereas a missing mindmap_state becomes "unknown".
  EXPECT_EQ(ok["error"], "");
  EXPECT_EQ(ok["stage"], "decode");
  EXPECT_EQ(ok["mindmap_state"], "unknown");
  EXPECT_EQ(ok["revision"], 4);
  // A space is enough to refuse a classification.
  EXPECT_EQ(workspace::normalize_mindmap_render_error(Json{{"classification", "a b"}})["error"], "unknown");
  EXPECT_EQ(workspace::report_mindmap_render_error("m", Json()), (Json{{"ok", true}}));

  EXPECT_EQ(workspace::report_library_response_invalid("nope").error().message, "invalid_operation_id");
  // Upper-case digits without hyphens are accepted as an id.
  EXPECT_TRUE(workspace::report_library_response_invalid("6F9619FF8B86D011B42D00C04FC964FF"));
}

// The task-diagnostics records of this test process, as the writer thread hands them over.
class TaskRecords final : public shared_objects::TaskEventBody {
 public:
  // Creates and installs one body at the first call, for the whole process. Ownership goes to the
  // diagnostics, and the raw pointer kept here is how the tests read the records.
  static TaskRecords& installed() {
    static TaskRecords* const records = [] {
      auto body = std::make_unique<TaskRecords>();
      TaskRecords* raw = body.get();
      (void)shared_objects::install_task_event_body(std::move(body));
      return raw;
    }();
    return *records;
  }
  // Runs on the writer thread. The lock is released before the notification, so a woken waiter can
  // take it at once.
  core::Status write(const shared_objects::TaskEvent& event) override {
    {
      std::lock_guard lock(mu_);
      records_.push_back(event.record);
    }
    cv_.notify_all();
    return {};
  }
  // The first record whose data names `memo_id`.
  std::optional<Json> wait_for_memo(const std::string& memo_id) {
    std::unique_lock lock(mu_);
    std::optional<Json> found;
    // The predicate is checked before the first sleep, so a record that arrived earlier is found
    // as well. After 30 seconds without a match the answer is empty.
    cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      // The assignment inside the return stores the match and yields true, which ends the wait.
      for (const Json& r : records_)
        if (r["data"].value("memo_id", "") == memo_id) return (found = r).has_value();
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_. Records pile up over the tests of the process, which is why the search goes by
  // memo id.
  std::vector<Json> records_;
};

// The record of a mind map that could not be shown holds only the report's own members: what the
// journal's rule leaves out of them is all that is counted as dropped.
TEST_F(ServiceRules, AMindMapRenderErrorIsRecordedWithItsOwnMembersOnly) {
  // Installed before the request, so that its record is handed to this body.
  TaskRecords& records = TaskRecords::installed();
  // A fresh id keeps this report apart from other records in the shared list. No memo with this id
  // is written; the route answers all the same.
  const std::string memo_id = core::new_uuid_v4();
  auto answer = request("POST", "memos/" + memo_id + "/mindmap/render-error",
                        Json{{"stage", "render"}, {"classification", "layout_failed"}, {"revision", 2}});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, (Json{{"ok", true}}));
  auto record = records.wait_for_memo(memo_id);
  ASSERT_TRUE(record);
  const Json& data = (*record)["data"];
  EXPECT_FALSE(data.contains("outcome")) << data.dump();
  EXPECT_EQ(data["task_id"], (*record)["task_id"]);
  EXPECT_EQ(data["kind"], "mindmap");
  // The report has twelve members; those the rule refused are the only ones counted.
  const size_t dropped = 12 - data.size();
  EXPECT_EQ((*record)["capture"], (Json{{"metadata_only", true}, {"dropped_fields", dropped}}));
  const auto reduced = journal_->events_named("diagnostic_capture_reduced");
  // The reduction is announced when something was dropped, and then in one event with the same
  // number.
  if (dropped == 0) {
    EXPECT_TRUE(reduced.empty());
  } else {
    ASSERT_EQ(reduced.size(), 1u);
    EXPECT_EQ(reduced[0].fields["dropped_fields"], dropped);
  }
}

// A malformed answer of the recording library is a warning on standard error (the event alone)
// and in the journal (with the canonical id); an id that does not parse records nothing.
TEST(FrontendReports, AMalformedLibraryAnswerIsALevelledWarning) {
  // This test has no fixture and so no journal_; the capture supplies the sink for its scope.
  runtime_journal::ScopedCapture capture;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(workspace::report_library_response_invalid("nope"));
  EXPECT_TRUE(workspace::report_library_response_invalid("6F9619FF8B86D011B42D00C04FC964FF"));
  // The whole output is compared, so the refused first call must print nothing and the accepted
  // one a single line.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[workspace] warn: library_response_invalid\n");
  const auto events = capture.sink().events_named("library_response_invalid");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].module, "workspace");
  EXPECT_EQ(events[0].level, "warn");
  EXPECT_EQ(events[0].fields,
            (Json{{"operation_id", "6f9619ff-8b86-d011-b42d-00c04fc964ff"}, {"outcome", "failed"}}));
}

}  // namespace service_rules_test
}  // namespace wstest

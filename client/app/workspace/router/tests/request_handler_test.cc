// The request handler: its fixed answers, the two editing gates, the detail edits and the rule
// that a refused or failed request leaves the stored memo byte for byte as it was.
#include "service_fixture.h"

#include "core/unicode.h"
#include "workspace/request_handler.h"
#include "workspace/voice_api_path.h"

namespace wstest {
namespace {

// Adds nothing to the fixture. It gives these tests their own suite name.
class RequestHandler : public ServiceFixture {};

TEST_F(RequestHandler, AnswersItsFixedTextsForWhatItDoesNotServe) {
  // Memo 42 is stored so that the answers on its path come from the method and the path, not from
  // a failed lookup. The last expectation shows what an unknown id answers.
  write_memo(memo("42"));
  EXPECT_EQ(request("POST", "memos").error().message, workspace::kLocalStorageOnly);
  EXPECT_EQ(request("POST", "nas/connect").error().message, workspace::kLocalStorageOnly);
  EXPECT_EQ(request("PUT", "memos/42").error().message, workspace::kActionNotSupported);
  EXPECT_EQ(request("POST", "memos/42/archive").error().message, workspace::kNotServedYet);
  EXPECT_EQ(request("PATCH", "memos/nope", Json::object()).error().message, "Record not found");
}

// The same five methods run against an id that isn't stored. Since even those without a folder
// action answer "Record not found", the lookup must come before the choice by method.
TEST_F(RequestHandler, AFolderPathLoadsTheFolderBeforeAnyMethodFallsThrough) {
  write_record("folder", Json{{"id", "f1"}, {"name", "Work"}});
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH"})
    EXPECT_EQ(request(method, "folders/missing", Json::object()).error().message, "Record not found") << method;
  // With the folder present, the lookup passes and these methods reach the storage answer. DELETE
  // and PATCH are left out because this test fixes their answer only for a missing folder.
  for (const char* method : {"GET", "POST", "PUT"})
    EXPECT_EQ(request(method, "folders/f1", Json::object()).error().message, workspace::kLocalStorageOnly)
        << method;
}

TEST_F(RequestHandler, RefusedAndFailedEditsLeaveTheStoredMemoByteIdentical) {
  // Memo 42 is idle, so its refusals come from checking the body. The other two are stopped by a
  // gate before their body matters.
  write_memo(memo("42", {{"status", "ready"}}));
  write_memo(memo("busy", {{"status", "transcribing"}}));
  // This memo meets both gates at once: the status alone would answer kProcessingRunning, as it
  // does for "busy". The table expects kReconstructionRunning, so the reconstruction gate has to
  // be asked first. It holds here although the reconstruction state is already "complete", while
  // the speaker step is still "running".
  write_memo(memo("rebuild", {{"recorder_reconstruction_intent", {{"enabled", true}}},
                              {"recorder_reconstruction", {{"state", "complete"}}},
                              {"merged", true},
                              {"speaker_diarization", {{"state", "running"}}},
                              {"status", "transcribing"}}));
  struct Case {
    const char* method;
    std::string path;
    Json body;
    std::string_view error;
  };
  // One character over the limit. DetailEditsFollowTheirRules stores exactly 100,000 characters,
  // so the two tests together fix the border.
  const std::string too_long_notes(100'001, 'n');
  // Two rows pair a valid member with a bad one: starred with an unknown folder, and a good title
  // with notes that are too long. They would show a handler that saves members one by one, because
  // the valid half would already be stored when the other half is refused. The last row refuses a
  // plain rename, which a memo that is merely busy accepts, so the reconstruction gate is the
  // stricter of the two.
  const Case cases[] = {
      {"PATCH", "memos/42", Json{{"title", "   "}}, "Name must contain 1–200 characters"},
      {"PATCH", "memos/42", Json{{"title", 7}}, "Name must contain 1–200 characters"},
      {"PATCH", "memos/42", Json{{"title", std::string(201, 't')}}, "Name must contain 1–200 characters"},
      {"PATCH", "memos/42", Json{{"starred", true}, {"folder_id", "no-such-folder"}}, "Record not found"},
      {"PATCH", "memos/42", Json{{"title", "ok"}, {"notes", too_long_notes}}, "Notes are too long"},
      {"PUT", "memos/42/bookmarks", Json{{"bookmarks", "x"}}, "Invalid bookmark format"},
      {"PUT", "memos/42/bookmarks", Json::object(), "Invalid bookmark format"},
      {"PUT", "memos/42/bookmarks", Json{{"bookmarks", Json(std::vector<int>(127, 1))}},
       "Too many bookmarks"},
      {"POST", "memos/busy/restore", Json::object(), workspace::kProcessingRunning},
      {"POST", "memos/busy/replace", Json::object(), workspace::kProcessingRunning},
      {"POST", "memos/rebuild/replace", Json::object(), workspace::kReconstructionRunning},
      {"PATCH", "memos/rebuild", Json{{"title", "x"}}, workspace::kReconstructionRunning},
  };
  for (const Case& c : cases) {
    // The id is the second path segment. Each path in the table has at least two, and a new row
    // must keep to that for this index to be valid.
    const std::string id = workspace::parse_voice_api_path(c.path).segments[1];
    // The snapshot must be taken before the request, and per case, since cases share memos.
    const std::string before = stored_rows(id);
    auto answer = request(c.method, c.path, c.body);
    // Stops the test if a request is accepted, because the next line reads the error, which exists
    // only on a refusal.
    ASSERT_FALSE(answer) << c.method << " " << c.path;
    EXPECT_EQ(answer.error().message, c.error) << c.method << " " << c.path;
    EXPECT_EQ(stored_rows(id), before) << c.method << " " << c.path;
  }
}

TEST_F(RequestHandler, ABusyMemoAcceptsOnlyDetailsBookmarksAndSummarySelection) {
  // "summarizing" closes the gate just as "transcribing" does in the table above.
  write_memo(memo("busy", {{"status", "summarizing"}}));
  // The title is stored trimmed: "  Renamed  " becomes "Renamed". Trimming also explains why a
  // title of three blanks is refused as empty.
  auto details = request("PATCH", "memos/busy", Json{{"title", "  Renamed  "}, {"starred", true}});
  ASSERT_TRUE(details) << details.error().message;
  EXPECT_EQ((*details)["title"], "Renamed");
  auto marks = request("PUT", "memos/busy/bookmarks", Json{{"bookmarks", Json::array({1, 2})}});
  ASSERT_TRUE(marks) << marks.error().message;
  // Passes the gates; its body belongs to the summary routes.
  EXPECT_NE(request("PUT", "memos/busy/summary-selection", Json::object()).error().message,
            workspace::kProcessingRunning);
  // An idle memo answers kNotServedYet to POST archive, as the first test shows. Here the same
  // request answers kProcessingRunning, so the gate runs before the search for a route, and
  // unserved paths are gated too.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "memos/busy/restore"},
                                                        {"PATCH", "memos/busy/segments"},
                                                        {"PATCH", "memos/busy/speakers/S0"},
                                                        {"POST", "memos/busy/archive"}})
    EXPECT_EQ(request(method, path, Json::object()).error().message, workspace::kProcessingRunning) << path;
  // Bookmark requests pass the gate whatever their method and length; unserved ones then get the
  // fallback answer.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "memos/busy/bookmarks"},
                                                        {"DELETE", "memos/busy/bookmarks"},
                                                        {"PATCH", "memos/busy/bookmarks/3"}})
    EXPECT_EQ(request(method, path, Json::object()).error().message, workspace::kNotServedYet) << method;
  // Reads are never gated.
  EXPECT_NE(request("GET", "memos/busy/summaries").error().message, workspace::kProcessingRunning);
  // Reads the store instead of the answers. Both members must be there, which shows that saving
  // the bookmarks did not undo the rename before it.
  const Json stored = load_memo("busy");
  EXPECT_EQ(stored["title"], "Renamed");
  EXPECT_EQ(stored["bookmarks"], Json::array({1, 2}));
}

TEST_F(RequestHandler, DetailEditsFollowTheirRules) {
  write_record("folder", Json{{"id", "f1"}, {"name", "Work"}});
  write_memo(memo("42", {{"folder_id", "f1"}, {"notes", "old"}}));
  // Three members of the wrong type in one request, and it still succeeds. This differs from the
  // title, where a number is an error: {"title": 7} is refused in the table above.
  auto moved = request("PATCH", "memos/42", Json{{"folder_id", nullptr}, {"starred", "yes"}, {"notes", 3}});
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved)["folder_id"], "f1");  // null and other types are ignored
  // The ignored "yes" must not leave even a false or null member behind.
  EXPECT_FALSE(moved->contains("starred"));
  EXPECT_EQ((*moved)["notes"], "old");
  EXPECT_NE((*moved)["updated_at"], "2024-05-01T10:00:00+00:00");  // an empty change still saves

  std::string notes;
  // Each é is one character but two bytes in UTF-8, so these notes hold 100,000 characters in
  // 200,000 bytes. They pass only if the limit counts characters.
  for (int i = 0; i < 100'000; ++i) notes += "é";
  // An empty folder id is a real change, unlike null: it takes the memo out of its folder, and no
  // folder with an empty id has to exist.
  auto long_notes = request("PATCH", "memos/42",
                            Json{{"folder_id", ""}, {"notes", notes}, {"title", std::string(198, 'x')}});
  ASSERT_TRUE(long_notes) << long_notes.error().message;
  EXPECT_EQ((*long_notes)["folder_id"], "");
  EXPECT_EQ(load_memo("42")["notes"], notes);
  // 126 bookmarks are the most accepted; 127 are refused in the table above.
  ASSERT_TRUE(request("PUT", "memos/42/bookmarks", Json{{"bookmarks", Json(std::vector<int>(126, 1))}}));
  // An empty list is a valid value that clears the bookmarks, while a body without the member is
  // refused as badly formed.
  auto cleared = request("PUT", "memos/42/bookmarks", Json{{"bookmarks", Json::array()}});
  EXPECT_EQ((*cleared)["bookmarks"], Json::array());
}

TEST_F(RequestHandler, RestoreBringsAMemoBackFromTheTrash) {
  // Only this folder exists, so memo "a" points to a folder that is gone and "b" to one it can
  // return to.
  write_record("folder", Json{{"id", "kept"}, {"name", "Kept"}});
  write_memo(memo("a", {{"deleted_at", "2024-06-01T00:00:00+00:00"},
                        {"folder_id", "gone"},
                        {"previous_status", "ready"},
                        {"trashed_folder_name", "Gone"},
                        {"trash_observation", {{"x", 1}}},
                        {"status", "draft"}}));
  write_memo(memo("b", {{"deleted_at", "2024-06-01T00:00:00+00:00"},
                        {"folder_id", "kept"},
                        {"previous_status", "transcribing"}}));
  write_memo(memo("c", {{"deleted_at", "2024-06-01T00:00:00+00:00"}}));
  auto a = request("POST", "memos/a/restore");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_TRUE((*a)["deleted_at"].is_null());
  // The folder "gone" has no record, so the memo comes back outside any folder instead of keeping
  // a dangling id.
  EXPECT_EQ((*a)["folder_id"], "");
  EXPECT_EQ((*a)["status"], "ready");
  EXPECT_FALSE(a->contains("trashed_folder_name"));
  EXPECT_FALSE(a->contains("trash_observation"));
  // The trash members are removed, but the previous status stays on the memo after it has been
  // used.
  EXPECT_EQ((*a)["previous_status"], "ready");
  auto b = request("POST", "memos/b/restore");
  EXPECT_EQ((*b)["folder_id"], "kept");
  // The work that "transcribing" stood for is not running after a restore, so the memo falls back
  // to "draft". Memo "c", with no previous status, ends the same way.
  EXPECT_EQ((*b)["status"], "draft");
  EXPECT_EQ((*request("POST", "memos/c/restore"))["status"], "draft");
}

// A restored recording takes back the status it had before the move to Trash, unless that was
// work under way: "cancelled" (with its stop mark, which the start-up recovery takes up) stays.
TEST_F(RequestHandler, ARestoredRecordingTakesBackItsPreviousStatusUnlessItWasBusy) {
  const struct {
    const char* id;
    // A null here means that the stored memo gets no previous_status at all, not that it holds a
    // null.
    Json previous;
    const char* restored;
  } cases[] = {
      {"stopped", "cancelled", "cancelled"},
      {"ready", "ready", "ready"},
      {"busy", "transcribing", "draft"},
      {"none", nullptr, "draft"},
  };
  for (const auto& c : cases) {
    // The fields are the same in each case, including the stop mark, so only previous_status can
    // decide the restored status.
    Json fields{{"step", "Moved to Trash"}, {"deleted_at", "2024-06-01T00:00:00+00:00"}, {"status", "trashed"},
                {"processing_stopped", true}};
    if (!c.previous.is_null()) fields["previous_status"] = c.previous;
    write_memo(memo(c.id, fields));
    auto restored = request("POST", std::string("memos/") + c.id + "/restore");
    ASSERT_TRUE(restored) << c.id << ": " << restored.error().message;
    EXPECT_EQ((*restored)["status"], c.restored) << c.id;
  }
}

TEST_F(RequestHandler, ProcessingStatusReadsTheGenerationViewWithoutTheGates) {
  // The memo is busy on purpose: a gated route would answer kProcessingRunning here instead of the
  // view.
  write_memo(memo("busy", {{"status", "transcribing"}, {"generation", {{"id", "g1"}}}}));
  auto view = request("GET", "memos/busy/processing-status");
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ((*view)["id"], "busy");
  EXPECT_EQ((*view)["status"], "transcribing");
  EXPECT_EQ(request("GET", "memos/none/processing-status").error().message, "Record not found");
}

TEST_F(RequestHandler, ASpeakerRenameOfAMissingMemoJournalsAPersistenceFailure) {
  auto answer = request("PATCH", "memos/ghost/speakers/SPEAKER_0", Json{{"name", "Ann"}});
  EXPECT_EQ(answer.error().message, "Record not found");
  auto events = journal_->events_named("edit_failed");
  // Exactly one event is expected, and the test stops otherwise, because the lines below index the
  // first one.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].module, "speaker-management");
  EXPECT_EQ(events[0].fields["reason_code"], "persistence");
  EXPECT_EQ(events[0].fields["speaker_operation"], "rename");
  EXPECT_EQ(events[0].fields["memo_id"], "ghost");
  EXPECT_EQ(events[0].fields["count"], 1);
  // The revision is left out instead of being written as 0, so a reader of the journal can tell
  // that nothing was loaded.
  EXPECT_FALSE(events[0].fields.contains("revision")) << "no recording was loaded";
}

TEST_F(RequestHandler, TheQueryDoesNotChangeMatching) {
  write_memo(memo("42"));
  // Only "memos/42" takes part in the match. If "?x=1" were kept in the id, the lookup would fail.
  auto answer = request("PATCH", "memos/42?x=1", Json{{"title", "Q"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(load_memo("42")["title"], "Q");
}

}  // namespace
}  // namespace wstest

// Narrow memo_meta queries: lineage, merge claims, recorder lookups, purge scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "db_fixture_support.h"
#include "testing/json.h"
#include "workspace_database/memo_queries.h"

namespace {

using core::json::Value;
using Ids = std::vector<std::string>;

// Puts rows straight into memo_meta, so a test can hold JSON that the normal save path might not
// produce, such as a numeric memo_id or a text merged_into.
class MemoQueries : public wdb_test::DbFixture {
 protected:
  // The summary service's table, which the history check joins; the workspace open creates it.
  void SetUp() override {
    // The base set-up has to come first, since exec below needs the open database.
    DbFixture::SetUp();
    exec("CREATE TABLE summary_documents(id TEXT PRIMARY KEY, memo_id TEXT NOT NULL, payload TEXT NOT NULL)");
  }
  // Inserts a meta row directly; `seq` follows insertion order.
  void meta(const std::string& json_text) {
    // The id column is taken from the same JSON that is stored, so the two cannot differ. The
    // parameter ?1 is bound once and used in both places.
    auto stmt = db().prepare("INSERT INTO memo_meta(id, meta_json) VALUES (json_extract(?1, '$.id'), ?1)");
    // A failed ASSERT leaves this helper but not the calling test, which would go on without the
    // row.
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_text(1, json_text));
    auto done = stmt->execute();
    ASSERT_TRUE(done) << done.error().message;
  }
  // Returns the raw text and does not parse it, so changes in spacing or member order stay
  // visible.
  std::string meta_text(const std::string& id) {
    return text("SELECT meta_json FROM memo_meta WHERE id = '" + id + "'");
  }
  // Unwraps a result so that an expectation fits on one line, and prints the error message on
  // failure. It uses EXPECT because ASSERT needs a function that returns void. The value is moved
  // out and returned by value, so nothing refers to the local result.
  template <class R>
  static auto value(R r) {
    EXPECT_TRUE(r) << r.error().message;
    return *std::move(r);
  }
  // Column 3 of EXPLAIN QUERY PLAN is the readable detail, which names the index used. The lines
  // are joined so that a plan with several steps can be searched as one text.
  std::string plan(std::string_view sql) {
    auto stmt = db().prepare(std::string("EXPLAIN QUERY PLAN ") + std::string(sql));
    EXPECT_TRUE(stmt) << stmt.error().message;
    std::string out;
    while (*stmt->step()) out += stmt->text(3) + "\n";
    return out;
  }
};

TEST_F(MemoQueries, MergeLineageEndsOnCyclesAndNeedsEveryReachedMemo) {
  meta(R"({"id":"a","merge_sources":[{"memo_id":"b"},{"memo_id":7},{"other":1}]})");
  meta(R"({"id":"b","merge_sources":[{"memo_id":"a"}]})");
  meta(R"({"id":"trashed","deleted_at":"2024-01-01T00:00:00Z"})");
  meta(R"({"id":"c","merge_sources":[{"memo_id":"trashed"}]})");
  meta(R"({"id":"d","merge_sources":[{"memo_id":"missing"}]})");
  meta(R"({"id":"p","purging":true})");
  meta(R"({"id":"e","merge_sources":[{"memo_id":"p"}]})");

  // No starting memo means nothing can be missing, so an empty list is true.
  EXPECT_TRUE(value(storage::merge_sources_present(db(), {})));
  EXPECT_TRUE(value(storage::merge_sources_present(db(), {"a"})));  // a <-> b cycle; malformed links skipped
  EXPECT_TRUE(value(storage::merge_sources_present(db(), {"c"})));  // trashed is still present
  // One broken chain is enough to fail the list: a is complete, but d leads to a memo that does
  // not exist.
  EXPECT_FALSE(value(storage::merge_sources_present(db(), {"a", "d"})));
  // A purging source counts as gone, while the trashed one above still counted as present.
  EXPECT_FALSE(value(storage::merge_sources_present(db(), {"e"})));

  EXPECT_TRUE(value(storage::history_references_available(db(), R"([{"memo_id":"a"}])")));
  // The history check is stricter than the merge check. Memo c passed above with its trashed
  // source, but here the same source makes the reference unavailable.
  EXPECT_FALSE(value(storage::history_references_available(db(), R"([{"memo_id":"c"}])")));
  EXPECT_FALSE(value(storage::history_references_available(db(), R"([{"memo_id":"d"}])")));
  // A reference that has no memo_id is unavailable as well, not skipped like a malformed merge
  // link.
  EXPECT_FALSE(value(storage::history_references_available(db(), R"([{"summary_id":"s"}])")));
}

TEST_F(MemoQueries, HistoryReferencesNeedLiveSummaryDocuments) {
  // Document s2 is deleted by a member in its payload, so finding its row is not enough. The memo
  // is live in all three checks, which leaves the summary to decide the answer.
  exec(R"(INSERT INTO summary_documents VALUES ('s1','a','{}'), ('s2','a','{"deleted_at":"2024-01-01"}'))");
  meta(R"({"id":"a"})");
  EXPECT_TRUE(value(storage::history_references_available(db(), R"([{"memo_id":"a","summary_id":"s1"}])")));
  EXPECT_FALSE(value(storage::history_references_available(db(), R"([{"memo_id":"a","summary_id":"s2"}])")));
  EXPECT_FALSE(value(storage::history_references_available(db(), R"([{"memo_id":"a","summary_id":"nope"}])")));
}

TEST_F(MemoQueries, RemovingMergedIntoKeepsOtherElementsAndUntouchedRowsByteForByte) {
  // The doubled spaces would be lost if this row were parsed and written again, so an equal text
  // shows that it was left alone.
  const std::string untouched = R"({"id":"u",  "merged_into":["y"], "z":1})";
  // The id "x" occurs twice and both must go, while the number 3, which is not an id, must stay.
  meta(R"({"id":"s1","merged_into":["x","y","x",3]})");
  meta(untouched);
  // Here merged_into is text and not an array. It equals the id being removed, yet the row must
  // stay as it is.
  meta(R"({"id":"s2","merged_into":"x"})");
  meta(R"({"id":"x"})");

  // The answer tells whether the memo "x" itself exists, not whether something was changed. The
  // call for "gone" below returns false although it empties the list in s3.
  EXPECT_TRUE(value(storage::remove_merged_into_references(db(), "x")));
  EXPECT_EQ(meta_text("s1"), R"({"id":"s1","merged_into":["y",3]})");
  EXPECT_EQ(meta_text("u"), untouched);
  EXPECT_EQ(meta_text("s2"), R"({"id":"s2","merged_into":"x"})");

  meta(R"({"id":"s3","merged_into":["gone"]})");
  EXPECT_FALSE(value(storage::remove_merged_into_references(db(), "gone")));  // no such memo, still repaired
  EXPECT_EQ(meta_text("s3"), R"({"id":"s3","merged_into":[]})");
}

TEST_F(MemoQueries, RemovingMergedIntoFromSourcesFollowsTrashEdges) {
  // Created in this test because the function takes its sources from these owner and source pairs
  // instead of searching each memo.
  exec("CREATE TABLE trash_merge_edges(owner TEXT NOT NULL, source TEXT NOT NULL, PRIMARY KEY(owner, source)) "
       "WITHOUT ROWID");
  meta(R"({"id":"s1","merged_into":["o","k"]})");
  meta(R"({"id":"s2","merged_into":["o"]})");
  ASSERT_TRUE(storage::remove_merged_into_from_sources(db(), "o"));
  EXPECT_EQ(meta_text("s1"), R"({"id":"s1","merged_into":["o","k"]})");  // no edges: nothing changes

  // Links o to s1 alone. Both memos name o in merged_into, but just s1 may lose it, so s2 shows
  // that the edges decide which rows are changed.
  exec("INSERT INTO trash_merge_edges VALUES ('o','s1')");
  ASSERT_TRUE(storage::remove_merged_into_from_sources(db(), "o"));
  EXPECT_EQ(value(storage::load_memo_meta_value(db(), "s1"))["merged_into"], vtest::json(R"(["k"])"));
  EXPECT_EQ(value(storage::load_memo_meta_value(db(), "s2"))["merged_into"], vtest::json(R"(["o"])"));
}

TEST_F(MemoQueries, ClaimsRequestsAndMetaLookups) {
  // Claim c2 exists without a memo_id and c3 does not exist. Both must give an empty optional and
  // not an error, so a caller cannot tell them apart.
  exec(R"(INSERT INTO records VALUES ('c1','merge_claim','{"memo_id":"m"}'), ('c2','merge_claim','{}'))");
  EXPECT_EQ(value(storage::merge_claim_memo_id(db(), "c1")), std::optional<std::string>("m"));
  EXPECT_EQ(value(storage::merge_claim_memo_id(db(), "c2")), std::nullopt);
  EXPECT_EQ(value(storage::merge_claim_memo_id(db(), "c3")), std::nullopt);

  meta(R"({"id":"old","merged":true,"merge_request_id":"r"})");
  meta(R"({"id":"trashed","merged":true,"merge_request_id":"r","deleted_at":"2024-01-01T00:00:00Z"})");
  // Inserted last with the same request id, so it would win by age if purging rows were not
  // skipped. The trashed memo is next and is accepted, ahead of the older live one.
  meta(R"({"id":"purging","merged":true,"merge_request_id":"r","purging":true})");
  EXPECT_EQ(value(storage::find_merged_memo_by_request(db(), "r")), std::optional<std::string>("trashed"));
  EXPECT_EQ(value(storage::find_merged_memo_by_request(db(), "other")), std::nullopt);

  // This lookup does return a purging memo, so a caller that must avoid such memos has to check
  // the member itself.
  EXPECT_EQ(value(storage::load_memo_meta_value(db(), "purging"))["purging"], true);
  auto missing = storage::load_memo_meta_value(db(), "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Recording not found");

  EXPECT_TRUE(value(storage::memo_exists_with_source_name(db(), "x.m4a")) == false);
  // A purging memo still occupies its source name, so the name counts as taken until the row is
  // gone.
  meta(R"({"id":"named","source_name":"x.m4a","purging":true})");
  EXPECT_TRUE(value(storage::memo_exists_with_source_name(db(), "x.m4a")));
}

TEST_F(MemoQueries, RecorderSourceWithNullHashMatchesOnlyMemosWithoutHash) {
  meta(R"({"id":"nohash","recorder_source_identity":"dev/a"})");
  meta(R"({"id":"hashed","recorder_source_identity":"dev/a","recorder_source_sha256":"h1"})");
  meta(R"({"id":"trashed","recorder_source_identity":"dev/a","recorder_source_sha256":"h1","deleted_at":"x"})");
  // A null hash is a value to match, not a wildcard: it finds nohash and passes over the later row
  // hashed. The lookup for "h1" skips the newer trashed row.
  EXPECT_EQ(value(storage::find_recorder_source_memo(db(), "dev/a", Value(nullptr))), std::optional<std::string>("nohash"));
  EXPECT_EQ(value(storage::find_recorder_source_memo(db(), "dev/a", Value("h1"))), std::optional<std::string>("hashed"));
  EXPECT_EQ(value(storage::find_recorder_source_memo(db(), "dev/a", Value("h2"))), std::nullopt);

  meta(R"({"id":"p1","recorder_source_identity":"dev/b","recorder_source_sha256":"h","source_path":"/a"})");
  meta(R"({"id":"p2","recorder_source_identity":"dev/b","recorder_source_sha256":"h","source_path":"/b"})");
  // Left out because of its status, though it has no deleted_at. The next row is left out because
  // its path is a number. What remains comes newest first, p2 before p1.
  meta(R"({"id":"p3","recorder_source_identity":"dev/b","recorder_source_sha256":"h","status":"trashed","source_path":"/c"})");
  meta(R"({"id":"p4","recorder_source_identity":"dev/b","recorder_source_sha256":"h","source_path":5})");
  auto paths = value(storage::list_recorder_source_memo_paths(db(), "dev/b", "h"));
  EXPECT_EQ(paths, (std::vector<storage::MemoSourcePath>{{"p2", "/b"}, {"p1", "/a"}}));
}

TEST_F(MemoQueries, CaptureTimingsReadRealAndIntegerSeconds) {
  // An open fragment: the recorder_capture_timing object is not closed, so each row below adds its
  // own secs and the closing brace.
  const char* q = R"("recorder_capture_timing":{"qualified":true,"qualification":{"version":"v2"})";
  meta(std::string(R"({"id":"i","recorder_device_id":"d",)") + q + R"(,"secs":12},"duration":3})");
  meta(std::string(R"({"id":"r","recorder_device_id":"d",)") + q + R"(,"secs":12.5},"recorder_file":{"duration_sec":4.25}})");
  // Matches in device and version but is the memo named in the call, so it must not appear among
  // its own comparison rows.
  meta(std::string(R"({"id":"self","recorder_device_id":"d",)") + q + R"(,"secs":1}})");
  // The seconds are text here and must be skipped, not converted. The row after it is skipped for
  // its version.
  meta(std::string(R"({"id":"text","recorder_device_id":"d",)") + q + R"(,"secs":"1"}})");
  meta(R"({"id":"v1","recorder_device_id":"d","recorder_capture_timing":{"qualified":true,"secs":1,"qualification":{"version":"v1"}}})");
  auto rows = value(storage::list_device_capture_timings(db(), "self", "d", "v2"));
  // Sorted so that the test does not depend on the order of the returned rows.
  std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.secs < b.secs; });
  // The whole number 12 is read as 12.0. The two durations stay apart: the first row has the
  // memo's own duration of 3 and the second the recorder file's 4.25, with the other left empty in
  // each.
  EXPECT_EQ(rows, (std::vector<storage::CaptureTimingRow>{{12.0, 3.0, std::nullopt}, {12.5, std::nullopt, 4.25}}));
}

TEST_F(MemoQueries, ReconstructionAndSilenceLists) {
  const char* open = R"("recorder_reconstruction_intent":{"enabled":true},"recorder_reconstruction":{"state":"pending"})";
  meta(std::string(R"({"id":"f1","recorder_device_id":"d1","folder_id":"F",)") + open + "}");
  meta(std::string(R"({"id":"nofolder","recorder_device_id":"d1",)") + open + "}");
  // Blocked for retry, so its folder G is not offered in the folder list, yet asking for the memos
  // of G still returns it.
  meta(R"({"id":"blocked","recorder_device_id":"d1","folder_id":"G","recorder_reconstruction_intent":{"enabled":true},)"
       R"("recorder_reconstruction":{"state":"claimed","retry_blocked":true}})");
  meta(std::string(R"({"id":"t","recorder_device_id":"d2","folder_id":"H","deleted_at":"x",)") + open + "}");
  meta(R"({"id":"s1","recorder_device_id":"d1","recorder_silence":{"state":"filtered"}})");
  meta(R"({"id":"s2","recorder_device_id":"d2","recorder_silence":{"state":"filtered"}})");

  // The device list takes trashed work into account while the folder list does not, so d2 is
  // listed here and then has no folders.
  EXPECT_EQ(value(storage::list_reconstruction_devices(db())), (Ids{"d1", "d2"}));  // d2: trashed work only
  EXPECT_EQ(value(storage::list_reconstruction_folders(db(), "d1")), (Ids{"F"}));
  EXPECT_EQ(value(storage::list_reconstruction_folders(db(), "d2")), Ids{});
  // An empty folder means memos without a folder. In the silence list below, an empty device means
  // no device filter, so the same empty text has two different meanings.
  EXPECT_EQ(value(storage::list_reconstruction_folder_memos(db(), "d1", "")), (Ids{"nofolder"}));
  EXPECT_EQ(value(storage::list_reconstruction_folder_memos(db(), "d1", "G")), (Ids{"blocked"}));
  EXPECT_EQ(value(storage::list_silence_filtered_memos(db(), "")), (Ids{"s2", "s1"}));
  EXPECT_EQ(value(storage::list_silence_filtered_memos(db(), "d1")), (Ids{"s1"}));
}

TEST_F(MemoQueries, RecorderMemosForAiAndWaitingSpeakers) {
  meta(R"({"id":"idle","recorder_device_id":"d","status":"ready"})");
  // Differs from the idle memo in its status alone, so that status is what keeps it off the AI
  // list.
  meta(R"({"id":"busy","recorder_device_id":"d","status":"transcribing"})");
  meta(R"({"id":"stopped","recorder_source_identity":"x","processing_stopped":true})");
  meta(R"({"id":"prep","recorder_source_identity":"x","recorder_reconstruction":{"state":"preparing"}})");
  meta(R"({"id":"plain"})");
  meta(R"({"id":"w","merged":true,"status":"waiting_speakers","recorder_reconstruction":{"speaker_stage":"pending"}})");
  // The same as w except for the completed speaker_diarization, so that state is what ends the
  // waiting.
  meta(R"({"id":"done","merged":true,"status":"waiting_speakers","speaker_diarization":{"state":"complete"},)"
       R"("recorder_reconstruction":{"speaker_stage":"pending"}})");
  EXPECT_EQ(value(storage::list_recorder_memos_for_ai(db())), (Ids{"idle"}));
  EXPECT_EQ(value(storage::list_merged_memos_waiting_for_speakers(db())), (Ids{"w"}));
}

TEST_F(MemoQueries, PurgeScanComparesDeletionTimesAsInstants) {
  meta(R"({"id":"purging","purging":true})");                               // seq 1
  // Equal to the cutoff used below, so the limit is inclusive. Compared as text, "12:00" would
  // sort after "10:00" and the memo would be missed.
  meta(R"({"id":"at_cutoff","deleted_at":"2024-03-01T12:00:00+02:00"})");   // seq 2: 10:00Z
  meta(R"({"id":"after","deleted_at":"2024-03-01T10:00:01Z"})");            // seq 3
  meta(R"({"id":"before","deleted_at":"2024-03-01T09:00:00Z"})");           // seq 4
  meta(R"({"id":"live"})");                                                 // seq 5
  meta(R"({"id":"purging2","purging":true})");                              // seq 6

  auto ids = [](const std::vector<storage::PurgeCandidate>& rows) {
    Ids out;
    for (auto& r : rows) out.push_back(r.id);
    return out;
  };
  // Without a cutoff just the purging rows are due, whatever deletion times the others have.
  // INT64_MIN starts the scan before the first seq.
  EXPECT_EQ(ids(value(storage::list_purge_candidates(db(), INT64_MIN, 16, std::nullopt))), (Ids{"purging", "purging2"}));
  EXPECT_EQ(ids(value(storage::list_purge_candidates(db(), INT64_MIN, 16, "2024-03-01T10:00:00Z"))),
            (Ids{"purging", "at_cutoff", "before", "purging2"}));
  // The scan starts after seq 1, so a caller passes the last seq it has seen. The limit of 2
  // counts matches and not rows visited: seq 3 is too recent and skipped, and seq 4 still fills
  // the page. The next page would start from 4 and find purging2.
  auto page = value(storage::list_purge_candidates(db(), 1, 2, "2024-03-01T10:00:00Z"));
  EXPECT_EQ(page, (std::vector<storage::PurgeCandidate>{{2, "at_cutoff"}, {4, "before"}}));
}

TEST_F(MemoQueries, RecorderLookupsUseTheirPartialIndexes) {
  // The plan of the statement each call actually ran, with its values bound.
  auto plan_of = [&](auto&& call) {
    std::vector<std::string> ran;
    {
      // The trace lives in its own block, so it has ended before plan() prepares a statement of
      // its own on the same connection.
      wdb_test::StatementTrace trace(db());
      call();
      ran = trace.statements();
    }
    EXPECT_FALSE(ran.empty());
    // Takes the last statement of the call. The test for an empty list is needed because back() on
    // an empty vector is undefined, and EXPECT above does not stop the function.
    return ran.empty() ? std::string() : plan(ran.back());
  };
  struct Case {
    std::string_view name;
    std::function<void()> call;
    std::string_view index;
  };
  // The results are discarded, since what matters is the statement that ran. The silence list is
  // called with a device, the form that can use the device index; nothing is checked here for the
  // call without one.
  const Case cases[] = {
      {"find_recorder_source_memo", [&] { (void)storage::find_recorder_source_memo(db(), "i", Value("h")); },
       "idx_memo_meta_recorder_backup"},
      {"list_recorder_source_memo_paths", [&] { (void)storage::list_recorder_source_memo_paths(db(), "i", "h"); },
       "idx_memo_meta_recorder_backup"},
      {"list_device_capture_timings", [&] { (void)storage::list_device_capture_timings(db(), "x", "d", "v"); },
       "idx_memo_meta_recorder_device"},
      {"list_silence_filtered_memos", [&] { (void)storage::list_silence_filtered_memos(db(), "d"); },
       "idx_memo_meta_recorder_device"},
      {"list_reconstruction_folders", [&] { (void)storage::list_reconstruction_folders(db(), "d"); },
       "idx_memo_meta_recorder_device"},
      {"list_reconstruction_folder_memos", [&] { (void)storage::list_reconstruction_folder_memos(db(), "d", "f"); },
       "idx_memo_meta_recorder_device"},
      {"memo_exists_with_source_name", [&] { (void)storage::memo_exists_with_source_name(db(), "n"); },
       "idx_memo_meta_source_name"},
  };
  for (const auto& c : cases) {
    std::string p = plan_of(c.call);
    // The index name may stand anywhere in the plan. On failure the full plan is printed, which
    // shows what SQLite chose instead.
    EXPECT_NE(p.find(c.index), std::string::npos) << c.name << "\n" << p;
  }
}

}  // namespace

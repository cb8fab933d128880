/*
 * Checks the shared rules by small literal inputs: the database statements against a real SQLite
 * file, and the error texts, selection rules, member sets and sort orders as plain calls. The
 * Statements fixture gives each of its tests a new database, so rows never carry over between
 * tests. Callbacks that the rules take are replaced by lambdas with a fixed or simple answer,
 * which leaves the rule itself to decide the outcome.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "record_orderings/service_orderings.h"
#include "redaction/redaction_orderings.h"
#include "shared_rules/error_texts.h"
#include "shared_rules/record_fields.h"
#include "shared_rules/selection_rules.h"
#include "shared_rules/statements.h"
#include "testing/temp_dir.h"

namespace shared_rules {
namespace {

using Json = core::json::Value;

// Holds an open database with just the columns the statements touch. `records` has no primary key,
// so one id can stand there under two kinds. `conn` is declared after `dir` and so is destroyed
// before it; keep that order, as the database file lies in that folder.
class Statements : public ::testing::Test {
 protected:
  void SetUp() override {
    conn = *storage::Connection::open((dir.path() / "voice.sqlite3").string());
    ASSERT_TRUE(conn.exec("CREATE TABLE records(id TEXT, kind TEXT, payload TEXT);"
                          "CREATE TABLE cloud_messages(conversation_id TEXT, ordinal INTEGER);"
                          "CREATE TABLE cloud_runs(id TEXT PRIMARY KEY, payload TEXT);"));
  }
  vtest::TempDir dir;
  storage::Connection conn;
};

TEST_F(Statements, NextMessageOrdinalIsOneMoreThanTheHighest) {
  EXPECT_EQ(*db_next_message_ordinal(conn, "c1"), 1);
  // The gap at 3 and 4 is not filled: the highest ordinal of c1 is 5, so the next is 6, and the 9
  // of c2 does not count.
  ASSERT_TRUE(conn.exec("INSERT INTO cloud_messages VALUES ('c1',1),('c1',2),('c1',5),('c2',9)"));
  EXPECT_EQ(*db_next_message_ordinal(conn, "c1"), 6);
}

TEST_F(Statements, IntegrityRecordsAndRunPayloads) {
  ASSERT_TRUE(conn.exec("INSERT INTO records VALUES ('m1','recording_integrity','{}'),('m1','memo','{}');"
                        "INSERT INTO cloud_runs VALUES ('r1','{\"a\":1}')"));
  EXPECT_EQ(*db_delete_integrity_record(conn, "m1"), 1);
  // Deleting what is already gone is a success with 0 rows, not an error.
  EXPECT_EQ(*db_delete_integrity_record(conn, "m1"), 0);
  // The memo row with the same id stays, because the delete also asks for the kind.
  EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM records"), 1);
  EXPECT_EQ(*db_cloud_run_payload(conn, "r1"), "{\"a\":1}");
  auto none = db_cloud_run_payload(conn, "r2");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Query returned no rows");
}

TEST_F(Statements, AFailedCommitNeverLeavesTheTransactionOpen) {
  ASSERT_TRUE(conn.exec("PRAGMA foreign_keys=ON; CREATE TABLE p(id INTEGER PRIMARY KEY);"
                        "CREATE TABLE c(p INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"));
  // No parent row 7 exists, but the deferred constraint lets the insert pass and fails only at
  // COMMIT, which leaves the transaction open for the rollback to end.
  ASSERT_TRUE(conn.exec("BEGIN; INSERT INTO c VALUES (7);"));
  auto r = db_commit_or_rollback(conn);
  EXPECT_FALSE(r);
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM c"), 0);
  // This BEGIN would fail if the first transaction were still open. With the parent row inserted
  // as well, the same child row commits.
  ASSERT_TRUE(conn.exec("BEGIN; INSERT INTO p VALUES (7); INSERT INTO c VALUES (7);"));
  EXPECT_TRUE(db_commit_or_rollback(conn));
  EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM c"), 1);
}

TEST(Statements2, RecorderCleanupFailuresArePrintedOnePerLine) {
  // The call below relies on the default stream, so stderr must be captured before it.
  testing::internal::CaptureStderr();
  print_recorder_cleanup_errors({"a failed", "b failed"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Recorder cleanup: a failed\nRecorder cleanup: b failed\n");
}

TEST(ErrorTexts, BackgroundJobFailuresBecomeTheRoutersTexts) {
  const core::Error cancelled("task was cancelled");
  // Merge and Speaker put their own words before the error's text, PermanentDelete replaces that
  // text, and Other passes it on unchanged.
  EXPECT_EQ(router_job_failure(RouterJob::Merge, cancelled).message, "Could not merge recordings: task was cancelled");
  EXPECT_EQ(router_job_failure(RouterJob::PermanentDelete, cancelled).message, "Could not complete permanent deletion");
  EXPECT_EQ(router_job_failure(RouterJob::Speaker, cancelled).message, "Speaker operation failed: task was cancelled");
  EXPECT_EQ(router_job_failure(RouterJob::Other, cancelled).message, "task was cancelled");
  core::Result<int> failed = core::fail("I/O error");
  EXPECT_EQ(replace_failure(failed, kRecorderListUnavailable).error().message, "Recorder list unavailable");
  // A success keeps its value; the replacement text matters only for a failure.
  EXPECT_EQ(*replace_failure(core::Result<int>(3), kRecorderListIsUnavailable), 3);
}

TEST(ErrorTexts, SmallJsonChecks) {
  // A record without the member never differs. Once it is present, a value that is not text counts
  // as no id: 5 differs from "op" but not from nullopt, while the text "op" does differ from
  // nullopt.
  EXPECT_FALSE(operation_id_differs(Json::object(), std::string("op")));
  EXPECT_TRUE(operation_id_differs(Json{{"operation_id", 5}}, std::string("op")));
  EXPECT_FALSE(operation_id_differs(Json{{"operation_id", 5}}, std::nullopt));
  EXPECT_FALSE(operation_id_differs(Json{{"operation_id", "op"}}, std::string("op")));
  EXPECT_TRUE(operation_id_differs(Json{{"operation_id", "op"}}, std::string("other")));
  EXPECT_TRUE(operation_id_differs(Json{{"operation_id", "op"}}, std::nullopt));

  EXPECT_TRUE(any_running(std::vector<Json>{{{"status", "done"}}, {{"status", "running"}}}));
  // The status is compared with its exact case, and a missing list has nothing running.
  EXPECT_FALSE(any_running(std::vector<Json>{{{"status", "Running"}}}));
  EXPECT_FALSE(any_running(std::nullopt));
  EXPECT_EQ(*ok_object({}), (Json{{"ok", true}}));
  EXPECT_EQ(ok_object(core::fail("no")).error().message, "no");
}

TEST(ErrorTexts, CodeTokens) {
  // This stub never reports a credential, so the refusals that use it come from the token's form
  // alone, with 128 characters still accepted and 129 refused.
  auto no_credential = [](std::string_view) { return false; };
  EXPECT_TRUE(is_code_token(std::string(128, 'a'), no_credential));
  EXPECT_FALSE(is_code_token(std::string(129, 'a'), no_credential));
  EXPECT_FALSE(is_code_token("2026-01-02", no_credential));
  EXPECT_TRUE(is_code_token("writer_lock.cc", no_credential));
  for (const char* bad : {"Upper", "with space", "a/b", "é", ""}) EXPECT_FALSE(is_code_token(bad, no_credential)) << bad;
  EXPECT_FALSE(is_code_token("sk-abcdef", [](std::string_view t) { return t.starts_with("sk-"); }));
}

TEST(SelectionRules, SelectionAndSearch) {
  EXPECT_EQ(route_choice_filter("cloud"), "cloud");
  EXPECT_EQ(route_choice_filter("Cloud"), std::nullopt);
  EXPECT_TRUE(uuid_text_filter("4b8f2f7e-3f7a-4e7c-9d8e-1a2b3c4d5e6f"));
  EXPECT_FALSE(uuid_text_filter("nope"));
  auto ok = [](const Json&) { return true; };
  // The accepted record; each refusal below changes one thing, and `ok` passes every waveform, so
  // the refusal comes from the other checks.
  Json cached{{"schema", 2}, {"algorithm", "sample-rms-v1"}, {"source_sha256", "abc"}, {"waveform", Json::array()}, {"rms", 0.5}};
  EXPECT_TRUE(waveform_cache_accepts(cached, "abc", ok));
  EXPECT_FALSE(waveform_cache_accepts(cached, "abd", ok));
  Json fractional = cached;
  // The schema must be a JSON integer: 2.0 is refused although its value equals 2.
  fractional["schema"] = 2.0;
  EXPECT_FALSE(waveform_cache_accepts(fractional, "abc", ok));
  Json null_rms = cached;
  null_rms["rms"] = nullptr;
  EXPECT_FALSE(waveform_cache_accepts(null_rms, "abc", ok));

  EXPECT_TRUE(has_out_of_range_value(Json::array({0.1, 1.5})));
  // Both ends of the range belong to it, and integers count as numbers.
  EXPECT_FALSE(has_out_of_range_value(Json::array({0, 0.5, 1})));
  // Two characters for the first text (six bytes in UTF-8), 0 for the number and 2 for "ab" make
  // 4.
  EXPECT_EQ(content_character_count({Json{{"content", "日本"}}, Json{{"content", 3}}, Json{{"content", "ab"}}}), 4u);
  EXPECT_EQ(position_of_title({Json{{"kind", "x"}}, Json{{"kind", "title"}}}), 1u);
}

TEST(SelectionRules, SameIdAndSameSpanCompareTypesStrictly) {
  const std::vector<Json> items{Json{{"id", 3}, {"surface", "Ann"}, {"start", 4}, {"end", 7}}};
  struct Case {
    Json record;
    bool same_id, same_span;
  };
  // Signed and unsigned integers of equal value match, but an integer never matches a float or a
  // text. In the last case a single float, the end 7.0, is enough to lose the span.
  for (const Case& c : {
           Case{Json{{"id", 3}, {"surface", "Ann"}, {"start", 4}, {"end", 7}}, true, true},
           Case{Json{{"id", 3u}, {"surface", "Ann"}, {"start", 4u}, {"end", 7u}}, true, true},
           Case{Json{{"id", 3.0}, {"surface", "Ann"}, {"start", 4.0}, {"end", 7}}, false, false},
           Case{Json{{"id", "3"}, {"surface", "Ann"}, {"start", 4}, {"end", 7.0}}, false, false},
       }) {
    SCOPED_TRACE(c.record.dump());
    EXPECT_EQ(contains_same_id(items, c.record), c.same_id);
    EXPECT_EQ(find_same_span(items, c.record).has_value(), c.same_span);
  }
}

TEST(SelectionRules, EvidenceKeys) {
  // "number:in" has the prefix that sorts first, yet it ends last because membership in the set is
  // compared before the prefix.
  std::vector<std::string> keys{"quote:a", "name:b", "other", "number:c", "number:in"};
  const std::set<std::string> in_set{"number:in"};
  std::stable_sort(keys.begin(), keys.end(),
                   [&](const std::string& x, const std::string& y) { return evidence_key_order(x, y, in_set); });
  EXPECT_EQ(keys, (std::vector<std::string>{"number:c", "name:b", "quote:a", "other", "number:in"}));
}

TEST(RecordFields, UnknownMembersAreIgnoredOrRefusedBySet) {
  // The sizes are pinned, so a name added to or dropped from one of these sets must be changed
  // here too.
  EXPECT_EQ(session_fields().fields.size(), 21u);
  EXPECT_EQ(transcript_fields().fields.size(), 12u);
  EXPECT_EQ(recording_preferences_fields().fields.size(), 19u);
  EXPECT_EQ(usb_verification_evidence_fields().fields.size(), 8u);
  EXPECT_EQ(native_frame_fields().fields.size(), 8u);
  EXPECT_EQ(native_stack_fields().fields.size(), 20u);
  // Session records let unknown members pass, while native frames refuse them and name the member.
  EXPECT_TRUE(check_members(session_fields(), Json{{"id", "s"}, {"future_member", 1}}));
  auto r = check_members(native_frame_fields(), Json{{"frame_index", 0}, {"extra", 1}});
  ASSERT_FALSE(r);
  // rfind with position 0 is a "starts with" test, so the rest of the list of expected names is
  // left open.
  EXPECT_EQ(r.error().message.rfind("unknown field `extra`, expected one of `frame_index`, `image_index`", 0), 0u);
}

TEST(RecordFields, Orderings) {
  // The current memo z goes first although it is merged; then the unmerged a comes before the
  // merged b.
  std::vector<Json> memos{Json{{"id", "a"}}, Json{{"id", "z"}, {"merged", true}}, Json{{"id", "b"}, {"merged", true}}};
  auto current = [](const Json& m) { return m.at("id") == "z"; };
  record_orderings::sort_merge_memos(memos, current);
  EXPECT_EQ(memos[0].at("id"), "z");
  EXPECT_EQ(memos[1].at("id"), "a");

  // The span 1 to 9 goes first in spite of its later start. The two equal spans 0 to 2 are told
  // apart by id, a missing one before "b".
  std::vector<Json> scans{Json{{"id", "b"}, {"start", 0}, {"end", 2}}, Json{{"start", 0}, {"end", 2}}, Json{{"id", "a"}, {"start", 1}, {"end", 9}}};
  redaction::sort_protected_spans(scans);
  EXPECT_EQ(scans[0].at("id"), "a");
  EXPECT_FALSE(scans[1].contains("id"));

  // An edit without `output_start` sorts before those that have one, then 1 comes before 3.
  std::vector<Json> occ{Json{{"output_start", 3}}, Json::object(), Json{{"output_start", 1}, {"output_end", 4}}};
  redaction::sort_manual_edits(occ);
  EXPECT_TRUE(occ[0].empty());
  EXPECT_EQ(occ[1].at("output_start"), 1);

  // The start decides first and the label breaks the tie at 1.0, giving S0, S3, S1, S2.
  std::vector<SpeakerStart> speakers{{"S2", 1.0}, {"S1", 1.0}, {"S0", -0.0}, {"S3", 0.0}};
  std::stable_sort(speakers.begin(), speakers.end(), speaker_label_order);
  EXPECT_EQ(speakers[0].label, "S0");
  EXPECT_EQ(speakers[2].label, "S1");
}

TEST(RecordFields, DecisionFilterDropsDecisionsWhoseEntityIsGoneOrThatCoverACandidate) {
  core::json::Ordered decisions = core::json::Ordered::object();
  // e1 alone survives: e2 has no entity in the list, and e3 has one but covers the candidate.
  // `resolves` agrees to everything, so it drops nothing here.
  for (const char* id : {"e1", "e2", "e3"}) decisions[id] = {{"entity", id}};
  const Json entities{{"entities", Json::array({Json{{"id", "e1"}}, Json{{"id", "e3"}}})}};
  const Json candidates{{"candidates", Json::array({Json{{"covered_by", "e3"}}})}};
  auto resolves = [](const Json&, const std::string&, const Json&, const Json&) { return true; };
  auto covers = [](const Json& decision, const Json& occurrence) {
    return occurrence.at("covered_by") == decision.at("entity");
  };
  auto kept = filter_decisions(decisions, entities, candidates, resolves, covers);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept.contains("e1"));
  // Without an `entities` member no entity is known, so every decision goes.
  EXPECT_TRUE(filter_decisions(decisions, Json::object(), candidates, resolves, covers).empty());
}

}  // namespace
}  // namespace shared_rules

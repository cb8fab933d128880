/*
 * Checks how a memo is divided for storage, projected into query columns, and written to and read
 * from SQLite. The first tests are pure: they split a JSON memo into a light meta part and a heavy
 * body part, merge the two back, and strip derived members. Projection tests then compute columns
 * such as the speaker list from the whole memo. The database tests go through save, load, list,
 * purge and delete, and use direct SQL to inspect both tables or to damage them. Saves have to be
 * atomic across memo_meta and memo_bodies, so several tests make one fail midway and look for
 * leftovers.
 */
#include <gtest/gtest.h>

#include "db_fixture_support.h"
#include "testing/json.h"
#include "workspace_database/memo_projections.h"
#include "workspace_database/memo_store.h"

namespace memo_store_test {

namespace {

using core::json::Value;
using wdb_test::DbFixture;

// Parsed values compare by structure, so the whitespace and member order of a raw literal do not
// matter wherever both sides are parsed.
Value J(std::string_view text) { return vtest::json(text); }

// ---------------------------------------------------------------------------------------------
// Split and merge

struct SplitCase {
  const char* name;
  const char* memo;
  // Compared as exact text with the compact writer's output, so members have to be listed in
  // sorted order without whitespace. The same holds for the body column.
  const char* meta;
  const char* body;
};

// Eight top-level members move to the body whatever their type. Below recording.live_transcript
// and processing_request.snapshot only the heavy members move, and the objects around them stay in
// the meta even when emptied: cloud, which held just segments, remains as an empty object there.
// That leftover container is what lets the merge put the nested member back. If a container on the
// path is not an object, its value stays whole in the meta and adds nothing to the body.
const SplitCase kSplitCases[] = {
    {"top_level_members_move",
     R"({"id":"m1","title":"T","segments":[{"speaker":"S1"}],"provenance":{"asr":{"profile":"cloud"}}})",
     R"({"id":"m1","title":"T"})", R"({"provenance":{"asr":{"profile":"cloud"}},"segments":[{"speaker":"S1"}]})"},
    {"all_eight_top_level_members",
     R"({"id":"m","segments":1,"transcript_spans":2,"speaker_attribution_history":3,"provenance":4,)"
     R"("translations":5,"summary":6,"result":7,"mindmap":8,"title":"kept"})",
     R"({"id":"m","title":"kept"})",
     R"({"mindmap":8,"provenance":4,"result":7,"segments":1,"speaker_attribution_history":3,"summary":6,)"
     R"("transcript_spans":2,"translations":5})"},
    {"live_transcript_keeps_empty_containers",
     R"({"id":"m","recording":{"path":"a.wav","live_transcript":{"segments":[1],"live_intervals":[2],)"
     R"("live_metrics":{"x":1},"lang":"en","translation":{"segments":[3],"to":"de"},"cloud":{"segments":[4]}}}})",
     R"({"id":"m","recording":{"live_transcript":{"cloud":{},"lang":"en","translation":{"to":"de"}},"path":"a.wav"}})",
     R"({"recording":{"live_transcript":{"cloud":{"segments":[4]},"live_intervals":[2],"live_metrics":{"x":1},)"
     R"("segments":[1],"translation":{"segments":[3]}}}})"},
    {"live_transcript_without_body_members_adds_no_body",
     R"({"id":"m","recording":{"live_transcript":{"lang":"en","translation":{"to":"de"}}}})",
     R"({"id":"m","recording":{"live_transcript":{"lang":"en","translation":{"to":"de"}}}})", R"({})"},
    {"recording_not_an_object_stays_whole",
     R"({"id":"m","recording":"legacy"})", R"({"id":"m","recording":"legacy"})", R"({})"},
    {"live_transcript_not_an_object_stays_whole",
     R"({"id":"m","recording":{"live_transcript":[1,2]}})", R"({"id":"m","recording":{"live_transcript":[1,2]}})",
     R"({})"},
    {"processing_request_source_segments",
     R"({"id":"m","processing_request":{"kind":"x","snapshot":{"source_segments":[1],"at":"t"}}})",
     R"({"id":"m","processing_request":{"kind":"x","snapshot":{"at":"t"}}})",
     R"({"processing_request":{"snapshot":{"source_segments":[1]}}})"},
    {"snapshot_not_an_object_stays", R"({"id":"m","processing_request":{"snapshot":[1]}})",
     R"({"id":"m","processing_request":{"snapshot":[1]}})", R"({})"},
    {"non_object_memo", R"([1,2])", R"([1,2])", R"({})"},
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

// Pins both halves of the split and then the round trip, so a member that is dropped, or left in
// both parts, fails here. The non-object memo takes the same path: the array is the meta, the body
// is an empty object, and merging gives the array back.
TEST_P(SplitTest, SplitsAndMergesBackToTheSameMemo) {
  const SplitCase& c = GetParam();
  storage::MemoParts parts = storage::split_memo(J(c.memo));
  EXPECT_EQ(core::json::write_compact(parts.meta), c.meta);
  EXPECT_EQ(core::json::write_compact(parts.body), c.body);
  EXPECT_EQ(storage::merge_memo_parts(parts.meta, parts.body, false), J(c.memo));
}

// The name column becomes the test name suffix, so it has to be unique and limited to letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SplitTest, ::testing::ValuesIn(kSplitCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Nested body members are restored only into containers the meta already has. Here segments is
// lost because there is no recording, and source_segments because snapshot is text, while the
// top-level summary needs no container and is added. Creating the missing objects instead would
// bring back parts of a memo that its meta no longer has.
TEST(MemoMerge, NestedBodyMembersNeedTheirContainerInTheMeta) {
  Value body = J(R"({"recording":{"live_transcript":{"segments":[1]}},"processing_request":{"snapshot":{"source_segments":[2]}},"summary":"s"})");
  // No recording at all, and a processing_request whose snapshot is not an object.
  Value merged = storage::merge_memo_parts(J(R"({"id":"m","processing_request":{"snapshot":"x"}})"), body, false);
  EXPECT_EQ(merged, J(R"({"id":"m","processing_request":{"snapshot":"x"},"summary":"s"})"));
}

// The flag matters only where both parts hold the same member. With true the meta value stays and
// the body merely fills gaps, so result and live_metrics arrive while summary and the nested
// segments keep "meta". With false the body overwrites both. The objects themselves are merged
// member by member in either mode, never replaced whole.
TEST(MemoMerge, KeepMetaLetsMetaWinAtEveryLevel) {
  Value meta = J(R"({"summary":"meta","recording":{"live_transcript":{"segments":"meta"}}})");
  Value body = J(R"({"summary":"body","result":"r","recording":{"live_transcript":{"segments":"body","live_metrics":1}}})");
  EXPECT_EQ(storage::merge_memo_parts(meta, body, true),
            J(R"({"summary":"meta","result":"r","recording":{"live_transcript":{"segments":"meta","live_metrics":1}}})"));
  EXPECT_EQ(storage::merge_memo_parts(meta, body, false),
            J(R"({"summary":"body","result":"r","recording":{"live_transcript":{"segments":"body","live_metrics":1}}})"));
}

// A body that is an array or absent leaves the meta unchanged, and a meta that is not an object is
// returned as it is even though the body has members to offer.
TEST(MemoMerge, NonObjectBodyOrMetaIsLeftAlone) {
  EXPECT_EQ(storage::merge_memo_parts(J(R"({"a":1})"), J("[1]"), false), J(R"({"a":1})"));
  EXPECT_EQ(storage::merge_memo_parts(J(R"({"a":1})"), std::nullopt, false), J(R"({"a":1})"));
  EXPECT_EQ(storage::merge_memo_parts(J("3"), J(R"({"a":1})"), false), J("3"));
}

// Works in place on the memo. playback_available is removed from the elements of segments only, so
// the one under recording survives, and the element 5, which is not an object, passes through
// untouched.
TEST(MemoStrip, RemovesDerivedMembersAndSegmentPlayback) {
  Value memo = J(R"({"id":"m","summaries":[],"translation_artifacts":{},"selected_summary_id":"s",
    "transcript_spans_current":1,"transcript_media_state":2,"speaker_label_locale":"en",
    "segments":[{"text":"a","playback_available":true},5],"recording":{"playback_available":true}})");
  storage::strip_derived_memo_fields(memo);
  EXPECT_EQ(memo, J(R"({"id":"m","segments":[{"text":"a"},5],"recording":{"playback_available":true}})"));
}

// Looks at top-level names only. A recording does not count although it may hold body members
// deeper down, and an array that contains the text "segments" has no members at all.
TEST(MemoBodyKeys, CountsBodyAndDerivedMembersOnly) {
  EXPECT_FALSE(storage::memo_has_body_keys(J(R"({"id":"m","recording":{},"speaker_names":{}})")));
  // The double braces build an object with one member, for example segments with the value 1. The
  // value's type plays no part in the answer.
  for (const char* name : {"segments", "mindmap", "summaries", "speaker_label_locale", "selected_summary_id"})
    EXPECT_TRUE(storage::memo_has_body_keys(Value{{name, 1}})) << name;
  EXPECT_FALSE(storage::memo_has_body_keys(J("[\"segments\"]")));
}

// ---------------------------------------------------------------------------------------------
// Projections

struct ProjectionCase {
  const char* name;
  const char* memo;
  // Empty when segments is missing or not an array. Otherwise it counts all elements, including
  // those that are not objects.
  std::optional<int64_t> segment_count;
  // JSON text rather than a list, and an empty array rather than null when there are no speakers.
  const char* speaker_ids_json;
  std::optional<std::string> asr_profile;
  // Three states: empty when there is no turns member, 0 when it is present but null, 1 when it is
  // an array, even an empty one.
  std::optional<int64_t> has_speaker_turns;
  int64_t stale;
};

// The speaker case traces the collection rule. Segments give B, A, an empty text, the number 1, a
// bare 3 and B again, then spans give C and A. Empty and non-text speakers are skipped and repeats
// keep their first position, so the list is B, A, C, while segment_count is still 6.
const ProjectionCase kProjectionCases[] = {
    {"empty_memo", R"({"id":"m"})", std::nullopt, "[]", std::nullopt, std::nullopt, 0},
    {"speakers_first_appearance_over_segments_then_spans",
     R"({"segments":[{"speaker":"B"},{"speaker":"A"},{"speaker":""},{"speaker":1},3,{"speaker":"B"}],
         "transcript_spans":[{"speaker":"C"},{"speaker":"A"}]})",
     6, R"(["B","A","C"])", std::nullopt, std::nullopt, 0},
    {"segments_not_an_array", R"({"segments":{"speaker":"A"}})", std::nullopt, "[]", std::nullopt, std::nullopt, 0},
    {"turns_null_counts_as_present", R"({"provenance":{"speaker_diarization":{"turns":null}}})", std::nullopt, "[]",
     std::nullopt, 0, 0},
    {"turns_array", R"({"provenance":{"speaker_diarization":{"turns":[]}}})", std::nullopt, "[]", std::nullopt, 1, 0},
    {"profile_must_be_text", R"({"provenance":{"asr":{"profile":7}}})", std::nullopt, "[]", std::nullopt,
     std::nullopt, 0},
    {"stale_validation",
     R"({"provenance":{"asr":{"profile":"local"},"transcript_timing":{"validation":{"status":"stale"}}}})",
     std::nullopt, "[]", "local", std::nullopt, 1},
    {"fresh_validation", R"({"provenance":{"transcript_timing":{"validation":{"status":"valid"}}}})", std::nullopt,
     "[]", std::nullopt, std::nullopt, 0},
};

class ProjectionTest : public ::testing::TestWithParam<ProjectionCase> {};

TEST_P(ProjectionTest, ComputesColumns) {
  const ProjectionCase& c = GetParam();
  storage::MemoProjection p = storage::memo_projection(J(c.memo));
  EXPECT_EQ(p.segment_count, c.segment_count);
  EXPECT_EQ(p.speaker_ids_json, c.speaker_ids_json);
  EXPECT_EQ(p.asr_profile, c.asr_profile);
  EXPECT_EQ(p.has_speaker_turns, c.has_speaker_turns);
  EXPECT_EQ(p.timing_validation_stale, c.stale);
  // No translation hooks are installed by this test, so neither hash can be computed.
  EXPECT_EQ(p.translation_source_hash, std::nullopt);
  EXPECT_EQ(p.translation_source_hash_projected, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProjectionTest, ::testing::ValuesIn(kProjectionCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

class MemoStoreTest : public DbFixture {
 protected:
  // Hash = the memo's "text" member; projection = the memo with "text" replaced by "projected".
  void use_translation_hooks(std::optional<std::string> projected_text) {
    workspace_database::NeighbourHooks h;
    h.source_hash_of_memo = [](const Value& memo) -> std::optional<std::string> {
      auto t = core::json::as_string(core::json::member(memo, "text"));
      // A memo without a text member has no hash, which is distinct from the hash of an empty
      // text.
      if (!t) return std::nullopt;
      return "hash:" + std::string(*t);
    };
    // The replacement text is captured by value because the hook runs after this function has
    // returned.
    h.project_memo_timing = [projected_text](const Value& memo) -> std::optional<Value> {
      if (!projected_text) return std::nullopt;
      Value copy = memo;
      copy["text"] = *projected_text;
      return copy;
    };
    use_hooks(std::move(h));
  }
};

// Hashes the memo twice, once as passed and once after the timing projection. Text "a" gives
// "hash:a", and the projected copy with "moved" gives "hash:moved". The second column is filled
// only when it differs from the first.
TEST_F(MemoStoreTest, TranslationHashesComeFromTheTranslationHooks) {
  use_translation_hooks("moved");
  auto p = storage::memo_projection(J(R"({"text":"a"})"));
  EXPECT_EQ(p.translation_source_hash, "hash:a");
  EXPECT_EQ(p.translation_source_hash_projected, "hash:moved");

  use_translation_hooks("a");  // the projection does not change the hash: not kept
  p = storage::memo_projection(J(R"({"text":"a"})"));
  EXPECT_EQ(p.translation_source_hash_projected, std::nullopt);

  // With no projected memo there is nothing to hash a second time.
  use_translation_hooks(std::nullopt);
  p = storage::memo_projection(J(R"({"text":"a"})"));
  EXPECT_EQ(p.translation_source_hash_projected, std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Save and load

TEST_F(MemoStoreTest, SaveSplitsRowsAndLoadReturnsTheSameMemo) {
  Value memo = J(R"({"id":"m1","title":"T","segments":[{"speaker":"S1"}],"provenance":{"asr":{"profile":"cloud"}}})");
  write_memo(memo);
  EXPECT_EQ(text("SELECT meta_json FROM memo_meta WHERE id='m1'"), R"({"id":"m1","title":"T"})");
  EXPECT_EQ(text("SELECT body_json FROM memo_bodies WHERE memo_id='m1'"),
            R"({"provenance":{"asr":{"profile":"cloud"}},"segments":[{"speaker":"S1"}]})");
  // In SQLite, joining text with NULL gives NULL for the whole expression, so the empty
  // has_speaker_turns is tested with IS NULL, which contributes the final 1.
  EXPECT_EQ(text("SELECT segment_count || ' ' || speaker_ids_json || ' ' || asr_profile || ' ' || "
                 "timing_validation_stale || ' ' || (has_speaker_turns IS NULL) FROM memo_meta"),
            R"(1 ["S1"] cloud 0 1)");
  auto loaded = storage::load_memo(db(), "m1");
  // Two layers are checked: the outer result fails on a database or parse error, the inner
  // optional is empty when the memo does not exist.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, memo);
}

TEST_F(MemoStoreTest, SavingAgainKeepsTheRowAndItsSeq) {
  write_memo(J(R"({"id":"a","title":"1"})"));
  write_memo(J(R"({"id":"b"})"));
  // Read before the second save, so the later comparison shows that the row was updated in place
  // and kept its position.
  int64_t seq = count("SELECT seq FROM memo_meta WHERE id='a'");
  write_memo(J(R"({"id":"a","title":"2","summary":"s"})"));
  EXPECT_EQ(count("SELECT seq FROM memo_meta WHERE id='a'"), seq);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memo_meta"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memo_bodies"), 2);
  EXPECT_EQ(text("SELECT body_json FROM memo_bodies WHERE memo_id='a'"), R"({"summary":"s"})");
  // A memo without body members still gets its body row.
  EXPECT_EQ(text("SELECT body_json FROM memo_bodies WHERE memo_id='b'"), "{}");
}

// Derived members are dropped on the way in, so the loaded memo differs from the one passed to the
// save: summaries, translation_artifacts and the segment's playback flag are gone, and t stays.
TEST_F(MemoStoreTest, DerivedMembersAreNotStored) {
  write_memo(J(R"({"id":"m","summaries":[1],"translation_artifacts":{"a":1},"segments":[{"playback_available":true,"t":1}]})"));
  auto loaded = storage::load_memo(db(), "m");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, J(R"({"id":"m","segments":[{"t":1}]})"));
}

// The slim projection check and the id check come before any write. An id that is a number is
// treated like a missing one, and so is a memo that is plain text. The empty tables at the end
// show that none of the four refusals left a partial row.
TEST_F(MemoStoreTest, SaveRefusesBeforeWritingAnything) {
  struct Case {
    const char* memo;
    const char* error;
  } cases[] = {
      {R"({"id":"m","list_view":true})", "Refusing to persist a slim list projection as a full memo"},
      {R"({"title":"no id"})", "Record ID is required"},
      {R"({"id":7})", "Record ID is required"},
      {R"("m")", "Record ID is required"},
  };
  for (const Case& c : cases) {
    auto st = storage::save_memo(db(), J(c.memo));
    ASSERT_FALSE(st) << c.memo;
    EXPECT_EQ(st.error().message, c.error) << c.memo;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM memo_meta"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memo_bodies"), 0);
}

// Only list_view set to true marks a slim projection; false is ordinary data and is stored. An
// empty id is still text, so it passes the id check and can be looked up.
TEST_F(MemoStoreTest, ListViewFalseAndEmptyIdAreStoredLikeAnyMember) {
  write_memo(J(R"({"id":"m","list_view":false})"));
  write_memo(J(R"({"id":""})"));
  auto loaded = storage::load_memo(db(), "m");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, J(R"({"id":"m","list_view":false})"));
  EXPECT_TRUE(*storage::memo_exists(db(), ""));
}

// Once a memo is marked for purging, a save reports it as not found and changes neither row. This
// keeps a late save from reviving a memo whose removal has begun.
TEST_F(MemoStoreTest, PurgingMemoIsFrozenAgainstSaves) {
  write_memo(J(R"({"id":"m","title":"before","summary":"old"})"));
  ASSERT_TRUE(storage::mark_memo_purging(db(), "m"));
  // Taken after the marking, so the later comparison isolates the effect of the refused save.
  std::string meta = text("SELECT meta_json FROM memo_meta");
  auto st = storage::save_memo(db(), J(R"({"id":"m","title":"after","summary":"new"})"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "Record not found");
  EXPECT_EQ(text("SELECT meta_json FROM memo_meta"), meta);
  EXPECT_EQ(text("SELECT body_json FROM memo_bodies"), R"({"summary":"old"})");
  // A refused save has to close what it opened, or the next caller would run inside a stray
  // transaction.
  EXPECT_FALSE(db().in_transaction());
}

// The reconcile hook runs as part of the save, so its failure undoes the meta and body writes
// together and its message reaches the caller unchanged. The old title and summary have to be back
// afterwards.
TEST_F(MemoStoreTest, FailedTranslationReconcileRollsTheSaveBack) {
  write_memo(J(R"({"id":"m","title":"before","summary":"old"})"));
  Value seen;
  workspace_database::NeighbourHooks h;
  // Captures by reference, so seen has to stay alive for as long as saves can call the hook, here
  // until the end of the test.
  h.reconcile_memo_translations = [&](storage::Connection&, const Value& memo) -> core::Status {
    seen = memo;
    return core::fail("translation store failed");
  };
  use_hooks(std::move(h));
  Value next = J(R"({"id":"m","title":"after","summary":"new","summaries":["derived"]})");
  auto st = storage::save_memo(db(), next);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "translation store failed");
  EXPECT_EQ(seen, next);  // reconciliation sees the memo as passed, derived members included
  EXPECT_EQ(text("SELECT meta_json FROM memo_meta"), R"({"id":"m","title":"before"})");
  EXPECT_EQ(text("SELECT body_json FROM memo_bodies"), R"({"summary":"old"})");

  // A new memo whose reconcile fails leaves no rows at all.
  ASSERT_FALSE(storage::save_memo(db(), J(R"({"id":"fresh"})")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM memo_meta WHERE id='fresh'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memo_bodies WHERE memo_id='fresh'"), 0);
}

// A save inside an open transaction must not commit it. The transaction is still open after the
// write, and the caller's ROLLBACK takes the memo away again.
TEST_F(MemoStoreTest, SaveInsideCallersTransactionNestsAndCommitsWithIt) {
  exec("BEGIN IMMEDIATE");
  write_memo(J(R"({"id":"m"})"));
  EXPECT_TRUE(db().in_transaction());
  exec("ROLLBACK");
  EXPECT_EQ(count("SELECT COUNT(*) FROM memo_meta"), 0);
}

// An outermost savepoint in SQLite opens a transaction, and releasing it commits. The inner one
// goes out of scope unreleased and undoes just its own insert, so the final table holds "outer"
// alone. Distinct names matter because SQLite resolves a repeated name to the most recent
// savepoint.
TEST_F(MemoStoreTest, NestedSavepointsHaveDistinctNamesAndUndoOnlyTheirOwnWork) {
  wdb_test::StatementTrace trace(db());
  auto outer = storage::begin_savepoint(db());
  ASSERT_TRUE(outer);
  exec("INSERT INTO records(id,kind,payload) VALUES('outer','k','{}')");
  {
    auto inner = storage::begin_savepoint(db());
    ASSERT_TRUE(inner) << inner.error().message;
    exec("INSERT INTO records(id,kind,payload) VALUES('inner','k','{}')");
  }  // dropped unreleased
  ASSERT_TRUE(storage::release_savepoint(std::move(*outer)));
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(text("SELECT group_concat(id) FROM records"), "outer");
  auto begun = trace.starting_with("SAVEPOINT ");
  ASSERT_EQ(begun.size(), 2u);
  EXPECT_NE(begun[0], begun[1]);
  for (const std::string& s : begun) EXPECT_TRUE(s.starts_with("SAVEPOINT \"ql_sp_")) << s;
}

// The plain load returns a purging memo as stored and gives an empty optional for an unknown id.
// The live load turns both cases into the same error, so its callers cannot tell a purging memo
// from an absent one. memo_exists still counts the purging memo.
TEST_F(MemoStoreTest, LoadVariants) {
  write_memo(J(R"({"id":"live","summary":"s"})"));
  write_memo(J(R"({"id":"gone"})"));
  ASSERT_TRUE(storage::mark_memo_purging(db(), "gone"));

  auto missing = storage::load_memo(db(), "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto purging = storage::load_memo(db(), "gone");
  ASSERT_TRUE(purging && *purging);  // as stored
  EXPECT_EQ(core::json::member(**purging, "purging"), true);

  for (const char* id : {"nope", "gone"}) {
    auto live = storage::load_live_memo(db(), id);
    ASSERT_FALSE(live) << id;
    EXPECT_EQ(live.error().message, "Record not found");
  }
  EXPECT_TRUE(storage::load_live_memo(db(), "live"));
  EXPECT_TRUE(*storage::memo_exists(db(), "gone"));
  EXPECT_FALSE(*storage::memo_exists(db(), "nope"));

  // A meta part whose purging is the number 1 is frozen by the column but still loads live:
  // the live read tests the boolean only.
  write_memo(J(R"({"id":"num","purging":1})"));
  EXPECT_TRUE(storage::load_live_memo(db(), "num"));
}

// A lost body row is not an error: the load falls back to the meta part, and the summary that
// lived in the body is simply absent.
TEST_F(MemoStoreTest, MissingBodyRowYieldsTheMetaPart) {
  write_memo(J(R"({"id":"m","title":"t","summary":"s"})"));
  exec("DELETE FROM memo_bodies");
  auto loaded = storage::load_memo(db(), "m");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, J(R"({"id":"m","title":"t"})"));
}

TEST_F(MemoStoreTest, BoundedLoadCountsCharactersOfBothTexts) {
  write_memo(J(R"({"id":"m","title":"é"})"));  // meta: 22 characters (23 bytes), body {}: 2
  // The limit is inclusive: 22 + 2 = 24 characters fit into 24 and not into 23. Counting bytes
  // would give 25 and fail this first check.
  EXPECT_TRUE(storage::load_memo_bounded(db(), "m", 24).has_value());
  EXPECT_FALSE(storage::load_memo_bounded(db(), "m", 23).has_value());
  EXPECT_FALSE(storage::load_memo_bounded(db(), "missing", 1000).has_value());
}

// Cuts the stored JSON short to force a parse error. Load and list report it, whereas the bounded
// load just returns no value.
TEST_F(MemoStoreTest, CorruptBodyFailsLoadAndListButNotBoundedLoad) {
  write_memo(J(R"({"id":"m"})"));
  exec("UPDATE memo_bodies SET body_json = '{\"segments\":[' WHERE memo_id='m'");
  auto loaded = storage::load_memo(db(), "m");
  ASSERT_FALSE(loaded);
  // The message has to carry the parser's position, which helps locate the damage in the stored
  // text.
  EXPECT_NE(loaded.error().message.find("line 1"), std::string::npos) << loaded.error().message;
  // One unreadable memo fails the whole list with that memo's own error, rather than being left
  // out silently.
  auto listed = storage::list_memos(db());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message, loaded.error().message);
  // The bound of 1048576 characters is far above the stored size, so the empty answer comes from
  // the broken JSON and not from the limit.
  EXPECT_FALSE(storage::load_memo_bounded(db(), "m", 1 << 20).has_value());
}

// Order follows the first save. Saving a again does not move it ahead of b, so the result is b, a.
// A deleted_at value does not hide b; only the purging mark removes c.
TEST_F(MemoStoreTest, ListIsNewestFirstWithoutPurgingMemos) {
  write_memo(J(R"({"id":"a"})"));
  write_memo(J(R"({"id":"b","deleted_at":"2025-01-01T00:00:00+00:00"})"));
  write_memo(J(R"({"id":"c"})"));
  write_memo(J(R"({"id":"a","title":"re-saved"})"));
  ASSERT_TRUE(storage::mark_memo_purging(db(), "c"));
  auto listed = storage::list_memos(db());
  ASSERT_TRUE(listed);
  std::vector<std::string> ids;
  for (const Value& memo : *listed) ids.push_back(memo["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a"}));
}

TEST_F(MemoStoreTest, DeleteRemovesBothRowsAndCountsMetaRows) {
  write_memo(J(R"({"id":"m","summary":"s"})"));
  // The result counts memos, not rows: 0 for an unknown id, and 1 below although two rows
  // disappear.
  EXPECT_EQ(storage::delete_memo(db(), "missing"), 0);
  EXPECT_EQ(storage::delete_memo(db(), "m"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memo_meta"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memo_bodies"), 0);
}

// Removing the body table makes a save fail after its meta write. SQLite's own message has to come
// through unaltered from both save and load.
TEST_F(MemoStoreTest, DatabaseFailuresKeepSqliteText) {
  exec("DROP TABLE memo_bodies");
  auto st = storage::save_memo(db(), J(R"({"id":"m"})"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "no such table: memo_bodies");
  EXPECT_EQ(count("SELECT COUNT(*) FROM memo_meta"), 0);  // the meta row went back with the savepoint
  auto loaded = storage::load_memo(db(), "m");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "no such table: memo_bodies");
  EXPECT_FALSE(*storage::table_exists(db(), "memo_bodies"));
  EXPECT_TRUE(*storage::table_exists(db(), "memo_meta"));
}

}  // namespace

}  // namespace memo_store_test

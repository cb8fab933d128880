// The summary store on a real SQLite file: storing and selecting, ownership of ids, the derived
// members of a load, damaged rows, deletion and the result backup's upserts on the same tables.
#include "summary_fixture.h"

#include "core/digest.h"
#include "result_backup/result_backup.h"
#include "runtime_journal/field_rules.h"
#include "workspace_database/memo_store.h"
#include "summaries/summary_store.h"
#include "workspace/open_steps.h"
#include "workspace_database/neighbour_hooks.h"

namespace sumtest {
namespace summary_store_test {

using namespace summaries;

// Turns success into "<ok>", so a call that should have been refused shows up as a readable
// mismatch with the expected message.
template <class R>
std::string error_of(const R& r) {
  return r ? "<ok>" : r.error().message;
}

class SummaryStore : public SummaryDb {};

// Loading fills both members even with nothing stored: an empty array and an explicit null. A memo
// without an id is refused.
TEST_F(SummaryStore, EmptyMemoLoadsWithNoSummariesAndNoSelection) {
  Value m = memo("m1");
  ASSERT_TRUE(load_summary_state(db(), m));
  EXPECT_EQ(m["summaries"], Value::array());
  EXPECT_TRUE(m["selected_summary_id"].is_null());
  Value no_id = Value{{"title", "x"}};
  EXPECT_EQ(error_of(load_summary_state(db(), no_id)), "Recording ID is required");
}

TEST_F(SummaryStore, StoringFillsTheStoredMembersAndSelectsEachNewDocument) {
  Value m = memo("m1", 7);
  ASSERT_TRUE(store_generated_summary(db(), m, generated("s1")));
  ASSERT_TRUE(store_generated_summary(db(), m, generated("s2", "Second text")));
  ASSERT_EQ(m["summaries"].size(), 2u);
  EXPECT_EQ(m["summaries"][0]["id"], "s1");  // storing order
  EXPECT_EQ(m["summaries"][1]["id"], "s2");
  EXPECT_EQ(m["selected_summary_id"], "s2");

  // The direct load returns the document as stored, while the entries in m are the copies attached
  // by the store call; the checks below tell the two apart.
  const Value stored = *load_summary(db(), "m1", "s1");
  EXPECT_EQ(stored["memo_id"], "m1");
  // The document's own revision starts at 1, whatever the memo's is; the memo's 7 is kept
  // separately as source_revision.
  EXPECT_EQ(stored["revision"], 1);
  EXPECT_EQ(stored["edited"], false);
  EXPECT_EQ(stored["source_revision"], 7);
  EXPECT_EQ(stored["speaker_names"]["SPEAKER_0"], "Ann");
  EXPECT_EQ(stored["updated_at"], stored["created_at"]);
  // Segments without an unsigned id get their position.
  ASSERT_EQ(stored["source_segments"].size(), 3u);
  EXPECT_EQ(stored["source_segments"][0]["id"], 4);
  EXPECT_EQ(stored["source_segments"][1]["id"], 1);
  EXPECT_EQ(stored["source_segments"][2]["id"], 2);
  // Derived members exist only on the attached copies.
  EXPECT_FALSE(stored.contains("mindmap_state"));
  EXPECT_EQ(m["summaries"][0]["mindmap_state"], "missing");
  // The payload is compact with sorted keys.
  EXPECT_EQ(count("SELECT COUNT(*) FROM summary_documents WHERE payload LIKE '{\"created_at\":%' AND "
                  "payload NOT LIKE '%\": %'"),
            2);
}

TEST_F(SummaryStore, RefusalsWriteNothing) {
  Value m = memo("m1");
  ASSERT_TRUE(store_generated_summary(db(), m, generated("s1")));
  Value other = memo("m2");
  // Blank text and a member of the wrong type are treated like an empty one: three spaces and the
  // number 5 both give the empty-summary message. The last case is a complete document whose id is
  // already taken by m1.
  const struct {
    Value document;
    const char* message;
  } cases[] = {
      {Value{{"title", "t"}, {"markdown", "x"}}, "Summary ID is required"},
      {Value{{"id", ""}, {"title", "t"}, {"markdown", "x"}}, "Summary ID is required"},
      {Value{{"id", "n"}, {"title", "t"}, {"markdown", "   "}}, "The model returned an empty summary"},
      {Value{{"id", "n"}, {"title", "t"}, {"markdown", 5}}, "The model returned an empty summary"},
      {Value{{"id", "n"}, {"title", " \n"}, {"markdown", "x"}}, "The model returned an empty title"},
      {generated("s1"), "Summary ID belongs to another recording"},
  };
  // Everything is offered to m2, which owns nothing, so the single s1 row and the absent selection
  // row checked below show that no refusal left part of its work behind.
  for (const auto& c : cases) EXPECT_EQ(error_of(store_generated_summary(db(), other, c.document)), c.message);
  EXPECT_EQ(count("SELECT COUNT(*) FROM summary_documents"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memo_summary_state WHERE memo_id='m2'"), 0);
  // The row s1 exists, but loading also matches the owner, so asking for it under m2 finds
  // nothing.
  EXPECT_EQ(error_of(load_summary(db(), "m2", "s1")), "Summary not found");
}

// Repeating an id within the same memo is accepted, unlike the same id under another memo. The
// stored text stays "First", the incoming "Again" is ignored, and the selection moves back from s2
// to s1.
TEST_F(SummaryStore, ADocumentReusingAStoredIdKeepsTheStoredOneAndSelectsIt) {
  Value m = memo("m1");
  ASSERT_TRUE(store_generated_summary(db(), m, generated("s1", "First")));
  ASSERT_TRUE(store_generated_summary(db(), m, generated("s2", "Second")));
  // A resumed attempt of the first task stores its document again.
  ASSERT_TRUE(store_generated_summary(db(), m, generated("s1", "Again")));
  ASSERT_EQ(m["summaries"].size(), 2u);
  EXPECT_EQ(m["summaries"][0]["markdown"], "First");
  EXPECT_EQ(m["selected_summary_id"], "s1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM summary_documents"), 2);
}

TEST_F(SummaryStore, SuggestionsAreRebuiltFromTheIncomingQuestions) {
  Value m = memo("m1");
  Value doc = generated("s1");
  // Eight entries shrink to three. The first is trimmed and kept, 3 is no text, "what NEXT?"
  // repeats the first apart from case, the 241 letters are dropped for their length and "" is
  // empty. "Who owns it?" and "When?" fill the remaining places, so "Why?" is cut.
  doc["suggestions"] = {{"questions", {"  What next? ", 3, "what NEXT?", std::string(241, 'q'), "", "Who owns it?",
                                       "When?", "Why?"}},
                        {"language", "en"},
                        {"profile", 9},
                        {"stray", "x"}};
  ASSERT_TRUE(store_generated_summary(db(), m, doc));
  const Value s = load_summary(db(), "m1", "s1")->at("suggestions");
  EXPECT_EQ(s["questions"], Value({"What next?", "Who owns it?", "When?"}));
  // The digest and the revision tie the questions to the text they were made for. The end of this
  // test relies on that: once the markdown differs from the digest, the loaded copy is marked
  // invalid.
  EXPECT_EQ(s["markdown_digest"], core::sha256_hex(generated("s1")["markdown"].get<std::string>()));
  EXPECT_EQ(s["summary_revision"], 1);
  EXPECT_EQ(s["valid"], true);
  EXPECT_EQ(s["language"], "en");
  // The language survives because it is text; the profile is a number and is dropped, as is the
  // unknown member.
  EXPECT_FALSE(s.contains("profile"));
  EXPECT_FALSE(s.contains("stray"));

  // Neither value leaves a usable question, so the whole suggestions member is absent instead of
  // holding an empty list. The ids come out as "blank1" for the list and "blank0" for the text;
  // with one shared id the second document would be ignored as a repeat.
  for (const Value& questions : {Value({" ", ""}), Value("not a list")}) {
    Value d = generated("blank" + std::to_string(questions.is_array()));
    d["suggestions"] = {{"questions", questions}};
    ASSERT_TRUE(store_generated_summary(db(), m, d));
    EXPECT_FALSE(load_summary(db(), "m1", d["id"].get<std::string>())->contains("suggestions"));
  }
  // A text changed without rebinding reads as no longer valid.
  Value stored = *load_summary(db(), "m1", "s1");
  stored["markdown"] = "changed";
  ASSERT_TRUE(update_summary_payload(db(), stored));
  ASSERT_TRUE(load_summary_state(db(), m));
  EXPECT_EQ(m["summaries"][0]["suggestions"]["valid"], false);
}

TEST_F(SummaryStore, SelectionFollowsTheRulesOfItsTable) {
  Value m = memo("m1");
  ASSERT_TRUE(store_generated_summary(db(), m, generated("s1")));
  ASSERT_TRUE(store_generated_summary(db(), m, generated("s2")));
  ASSERT_TRUE(select_summary(db(), m, "s1"));
  EXPECT_EQ(m["selected_summary_id"], "s1");

  Value other = memo("m2");
  ASSERT_TRUE(store_generated_summary(db(), other, generated("t1")));
  // The document t1 exists but belongs to m2. The refusal must also leave the former choice in the
  // table, which is why m is reloaded before the check.
  EXPECT_EQ(error_of(select_summary(db(), m, "t1")), "Summary not found");
  ASSERT_TRUE(load_summary_state(db(), m));
  EXPECT_EQ(m["selected_summary_id"], "s1");

  // A memo without a selection row keeps none; a row naming a gone document passes through.
  exec("DELETE FROM memo_summary_state WHERE memo_id='m2'");
  // The call succeeds although there is no row to change, and the memo then reads null instead of
  // t1.
  ASSERT_TRUE(select_summary(db(), other, "t1"));
  EXPECT_TRUE(other["selected_summary_id"].is_null());
  exec("UPDATE memo_summary_state SET selected_summary_id='gone' WHERE memo_id='m1'");
  ASSERT_TRUE(load_summary_state(db(), m));
  EXPECT_EQ(m["selected_summary_id"], "gone");
}

TEST_F(SummaryStore, ADamagedRowIsSkippedAndReportedWhileTheOthersLoad) {
  Value m = memo("m1");
  ASSERT_TRUE(store_generated_summary(db(), m, generated("s1")));
  // One payload is not JSON at all, the other is valid JSON but an array instead of an object;
  // both have to count as unreadable.
  exec("INSERT INTO summary_documents(id,memo_id,payload) VALUES('bad','m1','{not json'),('arr','m1','[1]')");
  // Storing after the damage shows that bad rows of the same memo do not block new documents.
  ASSERT_TRUE(store_generated_summary(db(), m, generated("s2")));
  ASSERT_TRUE(load_summary_state(db(), m));
  ASSERT_EQ(m["summaries"].size(), 2u);
  EXPECT_EQ(m["summaries"][1]["id"], "s2");
  size_t reported = 0;
  for (auto e : journal_->events_named("stage_detail"))
    if (e.fields.value("reason_code", "") == "summary_payload_unreadable" && e.fields.value("memo_id", "") == "m1") {
      ++reported;
      // The fields the store reported are also passed through the journal's admission check. The
      // short test id is first replaced by one in UUID form; e is a copy, so the change stays
      // local to this loop.
      e.fields["memo_id"] = "0b9e5f2c-4a1d-4c3e-9f2a-1b2c3d4e5f60";
      EXPECT_TRUE(runtime_journal::record_admitted(e.module, e.event, e.fields)) << e.fields.dump();
    }
  // This is a lower bound: there are two bad rows, and loading the memo more than once may report
  // them again.
  EXPECT_GE(reported, 2u);
  // Asked for directly, the damaged row still answers with the reader's error.
  EXPECT_FALSE(load_summary(db(), "m1", "bad"));
}

TEST_F(SummaryStore, MindMapStateFollowsBothRevisions) {
  Value m = memo("m1", 5);
  ASSERT_TRUE(store_generated_summary(db(), m, generated("s1")));
  const Value map{{"label", "Root"}, {"children", Value::array({Value{{"label", "Leaf"}, {"children", nullptr}}})}};
  // The state is derived while loading, from the revision in m and the stored document, so it has
  // to be loaded anew after every change. The memo itself is not saved here; changing m is enough.
  auto state = [&] {
    EXPECT_TRUE(load_summary_state(db(), m));
    return m["summaries"][0]["mindmap_state"].get<std::string>();
  };
  // The last two arguments are the memo revision and the document revision the map was made from,
  // here 5 and 1. Both must still match for "current".
  ASSERT_TRUE(save_mindmap_state(db(), "m1", "s1", "task-1", map, 5, 1));
  EXPECT_EQ(state(), "current");
  EXPECT_EQ(m["summaries"][0]["mindmap_origin"], "summary");
  EXPECT_EQ(load_summary(db(), "m1", "s1")->at("mindmap_provenance")["task_id"], "task-1");
  // Raising the memo from 5 to 6 makes the map stale. With 5 restored, raising the document from 1
  // to 2 does the same from the other side.
  m["revision"] = 6;
  EXPECT_EQ(state(), "stale");
  m["revision"] = 5;
  Value doc = *load_summary(db(), "m1", "s1");
  doc["revision"] = 2;
  ASSERT_TRUE(update_summary_payload(db(), doc));
  EXPECT_EQ(state(), "stale");
  // Both revisions match again, 5 and 2, so the blank root label alone accounts for "invalid".
  // Saving such a map succeeds; it is judged on load.
  ASSERT_TRUE(save_mindmap_state(db(), "m1", "s1", "t", Value{{"label", "  "}}, 5, 2));
  EXPECT_EQ(state(), "invalid");
  EXPECT_EQ(error_of(save_mindmap_state(db(), "m2", "s1", "t", map, 1, 1)), "Summary not found");

  // A null child list marks a leaf, as in the map above, whereas text in its place makes the map
  // invalid.
  EXPECT_TRUE(is_valid_mindmap(map));
  EXPECT_FALSE(is_valid_mindmap(Value{{"label", "r"}, {"children", "x"}}));
  EXPECT_FALSE(is_valid_mindmap(Value{{"label", "r"}, {"children", {Value{{"label", ""}}}}}));
}

TEST_F(SummaryStore, DeletingAMemosDocumentsLeavesOtherMemosAlone) {
  Value a = memo("a"), b = memo("b");
  ASSERT_TRUE(store_generated_summary(db(), a, generated("a1")));
  ASSERT_TRUE(store_generated_summary(db(), a, generated("a2")));
  ASSERT_TRUE(store_generated_summary(db(), b, generated("b1")));
  // Must remove both documents of a and its selection row; b holds one of each to show that the
  // deletion is bound to the memo id.
  ASSERT_TRUE(delete_summaries_for_memo(db(), "a"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM summary_documents WHERE memo_id='a'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memo_summary_state WHERE memo_id='a'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM summary_documents WHERE memo_id='b'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memo_summary_state WHERE memo_id='b'"), 1);
}

TEST_F(SummaryStore, CodeBuiltStructureIsDroppedOnLoadWhenTheSectionsNoLongerAgree) {
  Value doc = generated("s1");
  doc["structure"] = {{"version", 3}, {"method", "code"}, {"key_points", Value::array()}};
  doc["provenance"] = {{"document_sections", Value::array()}};
  EXPECT_FALSE(code_structure_outdated(doc));  // without the engine's check nothing is judged outdated
  // The coverage check is replaced by one that always answers no, so the remaining conditions
  // alone decide whether the structure counts as outdated.
  set_load_hooks({.build_reading_view = [](const Value&) { return Value{{"paragraphs", Value::array()}}; },
                  .structure_covers_sections = [](const Value&, const Value&) { return false; }});
  EXPECT_TRUE(code_structure_outdated(doc));
  // A structure already marked stale and a document of another template are exempt, even though
  // the check still answers no.
  Value stale = doc;
  stale["structure"]["stale"] = true;
  Value other_template = doc;
  other_template["template_id"] = "meeting";
  EXPECT_FALSE(code_structure_outdated(stale));
  EXPECT_FALSE(code_structure_outdated(other_template));

  Value m = memo("m1");
  ASSERT_TRUE(store_generated_summary(db(), m, doc));
  // The structure is null only in the attached copy and the reading view takes its place there;
  // the stored row, loaded directly below, keeps its structure object.
  EXPECT_TRUE(m["summaries"][0]["structure"].is_null());
  EXPECT_EQ(m["summaries"][0]["reading_view"]["paragraphs"], Value::array());
  EXPECT_TRUE(load_summary(db(), "m1", "s1")->at("structure").is_object());
  // The hooks are not part of the fixture and would outlast this test; the first check above
  // depends on none being set.
  set_load_hooks({});
}

// The result backup reads and upserts the two tables with statements of its own.
TEST_F(SummaryStore, ResultBackupRestoreWorksOnTheStoresTables) {
  ASSERT_TRUE(workspace::ensure_result_backup_table(db()));
  auto saved = workspace_database::neighbour_hooks();
  // Copies the present hooks and changes one member, so the other hooks keep working while the
  // backup loads summaries through this store.
  workspace_database::NeighbourHooks hooks = *saved;
  hooks.load_summary_state = [](storage::Connection& c, Value& memo) { return load_summary_state(c, memo); };
  workspace_database::set_neighbour_hooks(hooks);

  Value m = memo("m1", 7);
  m["asr_complete"] = true;
  m["status"] = "ready";
  ASSERT_TRUE(storage::save_memo(db(), m));
  ASSERT_TRUE(store_generated_summary(db(), m, generated("old")));
  // The backup is taken at revision 7, when "old" is the memo's only document and its selection.
  ASSERT_TRUE(result_backup::capture_result_backup(db(), m));
  // A new transcript and its new notes, then the user goes back.
  m["revision"] = 9;
  m.erase("summaries");
  m.erase("selected_summary_id");
  ASSERT_TRUE(storage::save_memo(db(), m));
  ASSERT_TRUE(store_generated_summary(db(), m, generated("new", "New notes")));
  // With the row gone, the restore has to insert the document from the backup and cannot simply
  // find it in the table.
  exec("DELETE FROM summary_documents WHERE id='old'");
  auto restored = result_backup::restore_results(db(), "m1");
  // Put back before the result is asserted, because a failing ASSERT leaves the test at once.
  workspace_database::set_neighbour_hooks(*saved);
  ASSERT_TRUE(restored) << restored.error().message;
  // The restore adds to what is there: "new" keeps its row, "old" is inserted after it and so
  // stands at index 1, and the selection returns to "old".
  ASSERT_EQ((*restored)["summaries"].size(), 2u);
  EXPECT_EQ((*restored)["selected_summary_id"], "old");
  EXPECT_EQ((*restored)["summaries"][1]["id"], "old");
  EXPECT_TRUE(load_summary(db(), "m1", "old"));
  // The store keeps working on the restored rows.
  ASSERT_TRUE(select_summary(db(), *restored, "new"));
  EXPECT_EQ((*restored)["selected_summary_id"], "new");
}

}  // namespace summary_store_test
}  // namespace sumtest

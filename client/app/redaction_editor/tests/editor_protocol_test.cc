/*
 * Drives the export editor end to end against a database file in a temporary directory: a memo is
 * saved, a document of it is opened, changes are sent, and the returned state and stored rows are
 * checked. Each change carries the revision and digests of the state it was made from, so a test
 * must pass on the newest state or expect a refusal. Rules and automatic protection write the
 * memo's redaction plan as well as the draft, and tests also write the plan directly to stand in
 * for another document. The second fixture turns an editor state into preview and export requests,
 * whose token and file name must still match when the text is written.
 */
#include "redaction_editor/editor_protocol.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/unicode.h"
#include "redaction/apply.h"
#include "redaction/candidates.h"
#include "redaction/plan.h"
#include "redaction/redacted_export.h"
#include "redaction_editor/edited_export.h"
#include "redaction_editor/editor_operations.h"
#include "redaction_editor/editor_store.h"
#include "redaction_editor/selection.h"
#include "storage/schema.h"
#include "testing/json.h"
#include "testing/temp_dir.h"
#include "workspace_database/record_store.h"

namespace redaction_editor {
namespace {

using core::json::Value;
using vtest::json;

// Holds one memo, the connection and the selectors that name the document under test. The helpers
// read these members on each call, so changing selectors_ or saving the memo again affects the
// next open or change without further setup.
class EditorProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = storage::Connection::open(dir_.file("voice.sqlite3").string());
    ASSERT_TRUE(conn);
    conn_ = std::move(*conn);
    ASSERT_TRUE(storage::ensure_core_schema(conn_));
    ASSERT_TRUE(redaction::create_plan_table(conn_));
    save_memo("Ann called about the budget. Ann agreed.");
  }
  // Saves a memo with a single segment under the fixed id "m", so a second call replaces the
  // source under any draft already opened. The default revision 4 is what the rebase test later
  // finds as the previous draft's source revision.
  void save_memo(const std::string& text, int revision = 4) {
    Value m{{"id", "m"}, {"title", "Call with Ann"}, {"revision", revision},
            {"segments", Value::array({Value{{"id", 1}, {"start", 0}, {"end", 2}, {"speaker", "SPEAKER_00"}, {"text", text}}})}};
    // Extra members are copied last, so they can also replace a default one, as the renamed title
    // does in the export tests.
    for (auto& [k, v] : extra_.items()) m[k] = v;
    ASSERT_TRUE(workspace_database::save_record(conn_, "memo", m));
    // The memo is read back so that later calls get the record as the store returns it, not as it
    // was built here.
    memo_ = workspace_database::load_record(conn_, "memo", "m").value();
  }
  // A failed open is recorded as a test failure and yields a null value, so the calling test goes
  // on instead of stopping here.
  Value open() {
    auto s = open_editor(conn_, memo_, selectors_);
    EXPECT_TRUE(s) << s.error().message;
    return s.value_or(Value());
  }
  // A change sent from the view `state`, as the front end does.
  core::Result<Value> change(const Value& state, Value action, Value extra = Value::object()) {
    Value body = selectors_;
    // Copies the state's guards into the request, renaming two of them: revision becomes
    // expected_revision and plan_digest becomes expected_plan_digest. A key the state lacks is
    // left out of the request, which is how a test sends a change without a revision.
    for (const char* key : {"revision", "plan_digest", "source_digest"})
      if (state.contains(key)) body[key == std::string_view("revision") ? "expected_revision" : key == std::string_view("plan_digest") ? "expected_plan_digest" : "source_digest"] = state[key];
    body["action"] = std::move(action);
    // Extra members go in after the guards and the action, so they would win over a member of the
    // same name.
    for (auto& [k, v] : extra.items()) body[k] = v;
    return apply_editor_change(conn_, memo_, body);
  }
  // Use this where a change must succeed. It returns the new state, which has to replace the old
  // one before the next change, because the revision may have moved.
  Value ok(const core::Result<Value>& r) {
    EXPECT_TRUE(r) << r.error().message;
    return r.value_or(Value());
  }
  // Reduces a result to one string, so success and refusal can be compared in the same way; "ok"
  // stands for success.
  std::string error_of(const core::Result<Value>& r) { return r ? "ok" : r.error().message; }
  // Joins the first column of the rows, each followed by a newline. No rows therefore give an
  // empty string, and a count of one gives "1\n". A step that fails ends the loop just as the last
  // row does.
  std::string stored(std::string_view sql) {
    auto stmt = conn_.prepare(sql);
    EXPECT_TRUE(stmt);
    std::string out;
    while (stmt->step().value_or(false)) out += std::string(stmt->text_view(0)) + "\n";
    return out;
  }
  // Digests keep a failure's message short; equal digests are equal bytes.
  std::string draft_row() { return redaction::sha256_hex(stored("SELECT payload FROM redaction_document_drafts ORDER BY document_key")); }
  std::string plan_row() { return redaction::sha256_hex(stored("SELECT payload FROM redaction_plans")); }
  // Writes the plan directly, without going through the editor. A state opened earlier then holds
  // an outdated plan digest and must be opened again before it can send a change.
  void hide_ann() {
    Value d{{"id", "e1"}, {"category", "person"}, {"action", "hide"}, {"scope", "values"}, {"values", Value::array({"Ann"})}};
    ASSERT_TRUE(redaction::save_plan(conn_, "m", Value{{"entities", Value::array({d})}}));
  }
  // The first block whose original holds `needle`.
  static Value block_with(const Value& state, std::string_view needle) {
    // The search is in the original text, so a block is still found after an edit or a redaction
    // has changed what it shows. The result is a copy and does not follow later states.
    for (const auto& b : state["blocks"])
      if (b["original"].get<std::string>().find(needle) != std::string::npos) return b;
    ADD_FAILURE() << "no block with " << needle;
    return Value();
  }

  // Declared before the connection, so it is destroyed after it: the database is closed before its
  // directory object goes away.
  vtest::TempDir dir_;
  storage::Connection conn_;
  Value memo_;
  Value extra_ = Value::object();  // further memo members
  // Both opening and changing use these selectors. Altering one member, such as the locale, moves
  // the test to another document with a draft of its own.
  Value selectors_ = json(R"({"kind":"transcript","format":"txt"})");
};

TEST_F(EditorProtocol, ANewDraftOnAnUnchangedSourceIsCleanAndOpeningAgainStoresNothing) {
  const Value state = open();
  EXPECT_EQ(state["revision"], 0);
  EXPECT_EQ(state["stale"], false);
  EXPECT_EQ(state["undo_count"], 0);
  EXPECT_EQ(state["redo_count"], 0);
  EXPECT_EQ(state["orphan_blocks"], Value::array());
  EXPECT_EQ(state["conflict_count"], 0);
  EXPECT_EQ(state["can_preview"], true);
  EXPECT_EQ(state["auto_error"], nullptr);
  EXPECT_EQ(state["key"], document_key(selectors_));
  EXPECT_EQ(state["categories"].size(), 13u);
  ASSERT_FALSE(state["blocks"].empty());
  for (const auto& b : state["blocks"]) {
    EXPECT_EQ(b["manual"], false);
    EXPECT_EQ(b["text"], b["automatic"]);
  }
  // The stored payload is compared as well as the revision, since a rewrite that kept revision 0
  // would otherwise go unnoticed.
  const std::string row = draft_row();
  const Value again = open();
  EXPECT_EQ(again["revision"], 0);
  EXPECT_EQ(draft_row(), row);
}

TEST_F(EditorProtocol, NewDraftSurfacesAreBoundedAtSixtyThousandCharacters) {
  // The surfaces' compact JSON grows one character per character of the segment text.
  save_memo("x");
  // The base is measured with one character of text, so a text of n characters gives base - 1 + n.
  // If the base were 200 and the limit 60000, the next text would have 59801 characters and reach
  // exactly 60000.
  const size_t base = core::unicode::scalar_count(redaction::surfaces_json(load_source_surfaces(conn_, memo_, selectors_).value()));
  save_memo(std::string(kNewDraftMaxChars - base + 1, 'x'));
  ASSERT_EQ(core::unicode::scalar_count(redaction::surfaces_json(load_source_surfaces(conn_, memo_, selectors_).value())),
            kNewDraftMaxChars);
  EXPECT_EQ(error_of(open_editor(conn_, memo_, selectors_)), "ok");
  // The first open has already stored a draft for the default locale. The bound concerns new
  // drafts, so the larger text is tried on a document that has none.
  selectors_["locale"] = "de";  // another document of the same memo
  save_memo(std::string(kNewDraftMaxChars - base + 2, 'x'));
  EXPECT_EQ(error_of(open_editor(conn_, memo_, selectors_)), "This content is too large to review for export redaction");
}

TEST_F(EditorProtocol, AChangeBeforeOpeningIsRefusedAndCreatesNothing) {
  // No open has produced a state here, so one is made by hand. Its plan digest is the real one,
  // which leaves the missing draft as the reason for the refusal.
  Value state{{"revision", 0}, {"plan_digest", redaction::plan_digest(redaction::load_plan(conn_, "m").value())}};
  EXPECT_EQ(error_of(change(state, json(R"({"type":"reset","block":"x"})"))), "Open the export editor before editing");
  EXPECT_EQ(stored("SELECT payload FROM redaction_document_drafts"), "");
}

TEST_F(EditorProtocol, RefusedChangesLeaveTheDraftAndPlanByteIdentical) {
  const Value state = open();
  // This edit moves the draft to revision 1, so the first state, still at revision 0, can serve as
  // the outdated window in the cases below.
  ok(change(state, Value{{"type", "edit"}, {"block", block_with(state, "budget")["id"]}, {"text", "edited"}}));
  // The plan is written before the second open, so the fresh state carries the digest of the plan
  // as stored, and its cases reach the check they are meant for.
  ASSERT_TRUE(redaction::save_plan(conn_, "m", json(R"({"entities":[]})")));
  const Value fresh = open();
  const std::string draft = draft_row();
  const std::string plan = plan_row();
  // Each of these copies spoils one guard and leaves the others valid, so the message shows which
  // guard was responsible.
  Value stale_plan = fresh;
  stale_plan["plan_digest"] = "0";
  Value no_revision = fresh;
  // Without this member no expected revision is sent, and the answer is the same as for an
  // outdated one.
  no_revision.erase("revision");
  Value other_source = fresh;
  other_source["source_digest"] = "x";
  const std::string block = block_with(fresh, "budget")["id"].get<std::string>();
  // These selections name a surface that does not exist. There are as many as the next test has
  // refused, yet the request succeeds, so selections that match nothing do not count towards the
  // limit.
  Value many = Value::array();
  for (int i = 0; i < 2001; ++i) many.push_back(Value{{"surface", "nowhere"}, {"start", i}, {"end", i + 1}});
  struct Case {
    const Value* state;
    Value action;
    std::string expected;
  };
  // The cases share one stored draft and run in order. The last one succeeds and changes it, so a
  // case added after it would send an outdated revision. Several cases name a block that does not
  // exist and still get the revision, plan or source message, which shows that the guards are
  // checked before the block is looked up.
  const Case cases[] = {
      {&state, json(R"({"type":"reset","block":"b"})"), "This export draft changed in another window. Reopen it before continuing."},
      {&no_revision, json(R"({"type":"reset","block":"b"})"),
       "This export draft changed in another window. Reopen it before continuing."},
      {&fresh, json(R"({"block":"b"})"), "Choose a draft operation"},
      {&stale_plan, json(R"({"type":"reset","block":"b"})"),
       "Redaction choices changed in another document. Refresh before continuing."},
      {&other_source, json(R"({"type":"reset","block":"b"})"), "The draft source changed. Refresh before continuing."},
      {&fresh, json(R"({"type":"paste"})"), "Unknown export-draft operation"},
      {&fresh, json(R"({"type":"edit","block":7})"), "Choose a document block"},
      {&fresh, json(R"({"type":"edit","block":"gone"})"), "This document block is no longer present"},
      {&fresh, Value{{"type", "edit"}, {"block", block}}, "Enter export-copy text"},
      {&fresh, Value{{"type", "edit"}, {"block", block}, {"text", std::string(kEditMaxChars + 1, 'y')}},
       "This block is too large to edit"},
      {&fresh, json(R"({"type":"resolve_orphan","block":"gone"})"), "This edit is not orphaned"},
      {&fresh, json(R"({"type":"resolve_orphan"})"), "Choose an orphaned edit"},
      {&fresh, json(R"({"type":"redo"})"), "There is no edit to undo or redo"},
      {&fresh, json(R"({"type":"rebase"})"), "The current source changed again. Refresh before reviewing it."},
      {&fresh, Value{{"type", "rules"}, {"entities", json(R"([{"id":"n","category":"person","action":"hide","scope":"values","values":["Ann"]}])")}, {"candidates", many}},
       "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action.dump());
    EXPECT_EQ(error_of(change(*c.state, c.action)), c.expected);
    // The accepted case is meant to change the rows, so only refusals are held to the stored
    // digests.
    if (c.expected == "ok") continue;
    EXPECT_EQ(draft_row(), draft);
    EXPECT_EQ(plan_row(), plan);
  }
  // Holds for the refused rebase in particular: it must not leave an archive behind.
  EXPECT_EQ(stored("SELECT id FROM redaction_document_archives"), "");
}

TEST_F(EditorProtocol, TooManyManualSelectionsRollBackThePlanWrittenEarlierInTheRequest) {
  std::string text = "Ann";
  // Padding to four digits makes the words equally long and distinct, from w0000 to w2000, so a
  // search for one cannot stop inside another.
  for (int i = 0; i < 2001; ++i) text += fmt::format(" w{:04}", i);
  save_memo(text);
  const Value state = open();
  const std::string draft = draft_row();
  const std::string plan = plan_row();
  Value many = Value::array();
  const std::vector<Value> surfaces = load_source_surfaces(conn_, memo_, selectors_).value();
  for (const auto& s : surfaces) {
    // Offsets count characters, not UTF-8 bytes, so the text is widened before searching. In a
    // surface beginning "Ann w0000 w0001" the first word spans 4 to 9 and the second 10 to 15.
    const std::u32string body = redaction::chars_of(s["text"].get<std::string>());
    for (int i = 0; i < 2001; ++i)
      if (size_t at = body.find(redaction::chars_of(fmt::format("w{:04}", i))); at != std::u32string::npos)
        many.push_back(Value{{"surface", s["key"]}, {"start", at}, {"end", at + 5}, {"category", "custom"}});
  }
  // Exactly 2001 hits means that each word was found on one surface only; fewer or more would test
  // a different count.
  ASSERT_EQ(many.size(), 2001u);
  // The rule itself is valid and would change the plan if sent alone. An unchanged plan row below
  // therefore shows that the whole request is undone when the selections are refused.
  Value action{{"type", "rules"}, {"entities", json(R"([{"id":"n","category":"person","action":"hide","scope":"values","values":["Ann"]}])")}, {"candidates", many}};
  EXPECT_EQ(error_of(change(state, action)), "Too many manual selections");
  EXPECT_EQ(draft_row(), draft);
  EXPECT_EQ(plan_row(), plan);
}

TEST_F(EditorProtocol, TheSameExpectedRevisionWinsOnce) {
  const Value state = open();
  const Value b = block_with(state, "budget");
  // The state is deliberately not replaced by the result: the second request repeats revision 0
  // after the draft has moved to 1.
  EXPECT_EQ(ok(change(state, Value{{"type", "reset"}, {"block", b["id"]}}))["revision"], 1);
  EXPECT_EQ(error_of(change(state, Value{{"type", "reset"}, {"block", b["id"]}})),
            "This export draft changed in another window. Reopen it before continuing.");
}

TEST_F(EditorProtocol, EditUndoRedoAndHistoryGroups) {
  Value state = open();
  const std::string block = block_with(state, "budget")["id"].get<std::string>();
  // Edits sent with the same group join into one undo step, as for continuous typing.
  const Value group{{"history_group", "typing"}};
  state = ok(change(state, Value{{"type", "edit"}, {"block", block}, {"text", "one"}}, group));
  state = ok(change(state, Value{{"type", "edit"}, {"block", block}, {"text", "one two"}}, group));
  EXPECT_EQ(state["undo_count"], 1);
  Value edited = block_with(state, "budget");
  EXPECT_EQ(edited["manual"], true);
  EXPECT_EQ(edited["text"], "one two");
  state = ok(change(state, json(R"({"type":"undo"})")));
  // One undo passes over both edits and returns to the automatic copy, not to the intermediate
  // text "one".
  EXPECT_EQ(block_with(state, "budget")["manual"], false);
  EXPECT_EQ(state["redo_count"], 1);
  state = ok(change(state, json(R"({"type":"redo"})")));
  EXPECT_EQ(block_with(state, "budget")["text"], "one two");
  state = ok(change(state, json(R"({"type":"undo"})")));
  // Any new step empties the redo stack.
  state = ok(change(state, Value{{"type", "reset"}, {"block", block}}));
  EXPECT_EQ(state["redo_count"], 0);
  EXPECT_EQ(error_of(change(state, json(R"({"type":"redo"})"))), "There is no edit to undo or redo");
}

TEST_F(EditorProtocol, FiftyOneStepsKeepFiftyUndos) {
  Value state = open();
  const std::string block = block_with(state, "budget")["id"].get<std::string>();
  // No history group is sent, so each edit is a step of its own.
  for (int i = 0; i < 51; ++i)
    state = ok(change(state, Value{{"type", "edit"}, {"block", block}, {"text", "v" + std::to_string(i)}}));
  EXPECT_EQ(state["undo_count"], 50);
  EXPECT_EQ(state["revision"], 51);
  // The texts run from v0 to v50. Fifty undos lead back from v50 to v0; the step from the
  // automatic copy to v0 was the oldest and has been dropped, so a further undo is refused.
  for (int i = 0; i < 50; ++i) state = ok(change(state, json(R"({"type":"undo"})")));
  EXPECT_EQ(block_with(state, "budget")["text"], "v0");
  EXPECT_EQ(error_of(change(state, json(R"({"type":"undo"})"))), "There is no edit to undo or redo");
}

TEST_F(EditorProtocol, ResetOfAnUneditedBlockStillRaisesTheRevision) {
  Value state = open();
  const std::string block = block_with(state, "budget")["id"].get<std::string>();
  // Nothing visible changes, yet the reset counts as a step: it raises the revision and can be
  // undone. Callers must take the new state even here.
  state = ok(change(state, Value{{"type", "reset"}, {"block", block}}));
  EXPECT_EQ(state["revision"], 1);
  EXPECT_EQ(state["undo_count"], 1);
  state = ok(change(state, Value{{"type", "edit"}, {"block", block}, {"text", "x"}}));
  // Choosing the automatic side removes the edit although the block has no conflict.
  state = ok(change(state, Value{{"type", "resolve"}, {"block", block}, {"choice", "automatic"}}));
  EXPECT_EQ(block_with(state, "budget")["manual"], false);
}

TEST_F(EditorProtocol, AutomaticCopyHidesPlanValuesAndEditsMayNotBringThemBack) {
  // The plan is in place before the first open, so the draft's automatic copy hides the name from
  // the start.
  hide_ann();
  Value state = open();
  Value b = block_with(state, "budget");
  EXPECT_EQ(b["automatic"].get<std::string>().find("Ann"), std::string::npos) << b["automatic"];
  const std::string automatic = b["automatic"].get<std::string>();
  // Keeping the automatic copy's words and adding some is fine.
  state = ok(change(state, Value{{"type", "edit"}, {"block", b["id"]}, {"text", automatic + " Fine."}}));
  EXPECT_EQ(state["errors"], Value::array());
  EXPECT_EQ(state["can_preview"], true);
  // Typing the hidden name back is not.
  state = ok(change(state, Value{{"type", "edit"}, {"block", b["id"]}, {"text", "Ann was here."}}));
  b = block_with(state, "budget");
  EXPECT_EQ(b["error"],
            "A manual edit reintroduces a protected value (Ann). Change the edit or explicitly keep that occurrence first.");
  EXPECT_EQ(state["errors"].size(), 1u);
  EXPECT_EQ(state["can_preview"], false);
}

TEST_F(EditorProtocol, APlanChangeAfterAnEditMakesItConflictUntilResolved) {
  Value state = open();
  const std::string block = block_with(state, "budget")["id"].get<std::string>();
  // The edit is made over an automatic copy that still shows the name; hiding it afterwards
  // changes that copy under the edit.
  state = ok(change(state, Value{{"type", "edit"}, {"block", block}, {"text", "my words"}}));
  hide_ann();
  EXPECT_EQ(error_of(change(state, Value{{"type", "reset"}, {"block", block}})),
            "Redaction choices changed in another document. Refresh before continuing.");
  // Opening again picks up the new plan digest, without which the resolve below would be refused
  // like the reset above.
  state = open();
  EXPECT_EQ(block_with(state, "budget")["conflict"], true);
  EXPECT_GE(state["conflict_count"].get<int>(), 1);
  EXPECT_EQ(state["can_preview"], false);
  // Choosing "mine" keeps the edited words and accepts the new automatic copy as their basis, so
  // the conflict ends without a loss of text.
  state = ok(change(state, Value{{"type", "resolve"}, {"block", block}, {"choice", "mine"}}));
  EXPECT_EQ(block_with(state, "budget")["conflict"], false);
  EXPECT_EQ(block_with(state, "budget")["text"], "my words");
  EXPECT_EQ(state["conflict_count"], 0);
}

TEST_F(EditorProtocol, RulesChangeThePlanRenewChoicesAndUndoRestoresIt) {
  Value state = open();
  const std::string before = plan_row();
  Value action{{"type", "rules"},
               {"entities", json(R"([{"id":"n","category":"person","action":"hide","scope":"values","values":["Ann"]}])")}};
  state = ok(change(state, action));
  const Value plan = redaction::load_plan(conn_, "m").value();
  ASSERT_TRUE(plan["explicit_choices"].contains("n")) << plan;
  // Only the length of the choice value is checked here. The next test compares two such values to
  // tell a kept choice from a renewed one.
  EXPECT_EQ(plan["explicit_choices"]["n"].get<std::string>().size(), 36u);
  EXPECT_EQ(block_with(state, "budget")["automatic"].get<std::string>().find("Ann"), std::string::npos);
  EXPECT_EQ(state["plan_digest"], redaction::plan_digest(plan));
  state = ok(change(state, json(R"({"type":"undo"})")));
  // Undo and redo of a rule act on the plan shared by the memo's documents, not only on this
  // draft.
  EXPECT_EQ(redaction::load_plan(conn_, "m").value()["entities"], Value::array());
  state = ok(change(state, json(R"({"type":"redo"})")));
  EXPECT_EQ(redaction::load_plan(conn_, "m").value()["entities"].size(), 1u);
  (void)before;
}

// A selection is judged as sent: one without an occurrence id is covered by no decision, so an
// unchanged decision naming that occurrence keeps its choice; the draft still lists the occurrence.
TEST_F(EditorProtocol, ARuleChangeJudgesCoverageOnTheSelectionsAsSent) {
  Value state = open();
  const std::vector<Value> surfaces = load_source_surfaces(conn_, memo_, selectors_).value();
  ASSERT_FALSE(surfaces.empty());
  const Value& surface = surfaces.front();
  // find gives a byte offset, so the text before the name is cut out and its characters counted.
  // The name itself is three characters long, which gives the end below.
  const size_t at = core::unicode::scalar_count(surface["text"].get<std::string>().substr(
      0, surface["text"].get<std::string>().find("Ann")));
  // The selection carries no id. The one worked out from it is used for the decision, while the
  // selection is first sent without it.
  const Value selection{{"surface", surface["key"]}, {"start", at}, {"end", at + 3}, {"category", "person"}};
  const auto occurrence = selection_candidate(surfaces, selection);
  ASSERT_TRUE(occurrence && (*occurrence)["id"].is_string());
  const Value entities = Value::array({Value{{"id", "o"}, {"category", "person"}, {"action", "hide"},
                                             {"values", Value::array({"Ann"})}, {"scope", "occurrences"},
                                             {"occurrence_ids", Value::array({(*occurrence)["id"]})}}});
  state = ok(change(state, Value{{"type", "rules"}, {"entities", entities}}));
  // This value marks the choice: equal later means the decision was left alone, different means it
  // was made anew.
  const Value token = redaction::load_plan(conn_, "m").value()["explicit_choices"]["o"];
  ASSERT_TRUE(token.is_string());

  state = ok(change(state, Value{{"type", "rules"}, {"entities", entities}, {"candidates", Value::array({selection})}}));
  EXPECT_EQ(redaction::load_plan(conn_, "m").value()["explicit_choices"]["o"], token);
  const Value draft = json(stored("SELECT payload FROM redaction_document_drafts"));
  ASSERT_EQ(draft["manual_candidates"].size(), 1u);
  // The draft holds the occurrence with its id filled in, although the request lacked it, so the
  // coverage check and the stored list see different forms of the same selection.
  EXPECT_EQ(draft["manual_candidates"][0]["id"], (*occurrence)["id"]);

  // The same occurrence sent with its id is covered and renews the choice.
  Value named = selection;
  named["id"] = (*occurrence)["id"];
  state = ok(change(state, Value{{"type", "rules"}, {"entities", entities}, {"candidates", Value::array({named})}}));
  EXPECT_NE(redaction::load_plan(conn_, "m").value()["explicit_choices"]["o"], token);
}

TEST_F(EditorProtocol, UndoOfARuleRefusesAfterAnotherDocumentChangedTheRules) {
  Value state = open();
  state = ok(change(state, Value{{"type", "rules"},
                                 {"entities", json(R"([{"id":"n","category":"person","action":"hide","scope":"values","values":["Ann"]}])")}}));
  // Replaces the plan that the rule left behind, as a change from another document would.
  ASSERT_TRUE(redaction::save_plan(conn_, "m", json(R"({"entities":[]})")));
  // A new open supplies the current plan digest. Without it the undo would be stopped by the
  // ordinary plan check and never reach the refusal tested here.
  state = open();
  EXPECT_EQ(error_of(change(state, json(R"({"type":"undo"})"))),
            "Other document choices changed after this rule. Undo cannot replace those newer choices; revise the current rule "
            "explicitly.");
}

TEST_F(EditorProtocol, AutomaticProtectionAddsManagedDecisionsThatUndoTakesBack) {
  save_memo("Write to ann@example.org about the budget.");
  Value state = open();
  state = ok(change(state, json(R"({"type":"automatic","policy":"hide"})")));
  const Value plan = redaction::load_plan(conn_, "m").value();
  ASSERT_FALSE(plan["entities"].empty()) << plan["entities"].dump();
  // Each decision added by the automatic run is listed as managed. The plan held none before, so
  // the two counts are equal.
  EXPECT_EQ(state["automatic"]["managed"].size(), plan["entities"].size());
  EXPECT_EQ(block_with(state, "budget")["automatic"].get<std::string>().find("ann@example.org"), std::string::npos);
  EXPECT_EQ(state["undo_count"], 1);
  EXPECT_EQ(state["can_preview"], true);
  state = ok(change(state, json(R"({"type":"undo"})")));
  EXPECT_EQ(redaction::load_plan(conn_, "m").value()["entities"], Value::array());
  EXPECT_NE(block_with(state, "budget")["automatic"].get<std::string>().find("ann@example.org"), std::string::npos);
}

TEST_F(EditorProtocol, ARuleChangeDropsTheManagedDecisionsThePlanNoLongerCarries) {
  save_memo("Write to ann@example.org about the budget.");
  Value state = open();
  state = ok(change(state, json(R"({"type":"automatic","policy":"hide"})")));
  ASSERT_FALSE(state["automatic"]["managed"].empty());
  // The entities sent replace the plan's whole list. The automatic decisions are not among them,
  // so the draft may no longer list them as managed.
  state = ok(change(state, Value{{"type", "rules"},
                                 {"entities", json(R"([{"id":"n","category":"person","action":"hide","scope":"values","values":["Ann"]}])")}}));
  EXPECT_EQ(state["automatic"]["managed"], Value::object());
}

TEST_F(EditorProtocol, AnUnchangedAutomaticRunKeepsTheRevision) {
  Value state = open();
  state = ok(change(state, json(R"({"type":"automatic","policy":"hide"})")));
  const Value revision = state["revision"];
  const std::string row = draft_row();
  // The first run may store its policy and decisions. Repeating it finds nothing to change and
  // writes nothing, unlike a reset, which raises the revision even without effect.
  state = ok(change(state, json(R"({"type":"automatic","policy":"hide"})")));
  EXPECT_EQ(state["revision"], revision);
  EXPECT_EQ(draft_row(), row);
}

TEST_F(EditorProtocol, ASourceChangeNeedsARebaseWhichArchivesAndEmptiesTheHistory) {
  Value state = open();
  const std::string block = block_with(state, "budget")["id"].get<std::string>();
  state = ok(change(state, Value{{"type", "edit"}, {"block", block}, {"text", "kept words"}}));
  // Text and revision both change, so the draft now rests on a source that is no longer current.
  // It can still be opened, but not edited or previewed.
  save_memo("Ann called about the plan.", 5);
  state = open();
  EXPECT_EQ(state["stale"], true);
  EXPECT_EQ(state["can_preview"], false);
  EXPECT_EQ(error_of(change(state, Value{{"type", "reset"}, {"block", block}})),
            "The source changed. Review the current source before editing this draft.");
  // A rebase has to name the source that was reviewed. A digest other than the current one is
  // refused before anything is archived.
  EXPECT_EQ(error_of(change(state, json(R"({"type":"rebase"})"), Value{{"rebase_source_digest", "old"}})),
            "The current source changed again. Refresh before reviewing it.");
  EXPECT_EQ(stored("SELECT id FROM redaction_document_archives"), "");
  state = ok(change(state, json(R"({"type":"rebase"})"), Value{{"rebase_source_digest", state["current_source_digest"]}}));
  EXPECT_EQ(state["stale"], false);
  EXPECT_EQ(state["undo_count"], 0);
  // The previous draft stays available in the state for comparison, with the revision of the
  // source it was made from.
  EXPECT_EQ(state["previous_draft"]["source_revision"], 4);
  EXPECT_FALSE(state["previous_draft"]["blocks"][0].contains("output_spans"));
  EXPECT_EQ(stored("SELECT count(*) FROM redaction_document_archives"), "1\n");
  // The old steps belong to the blocks of the former source, so none of them may be undone after
  // the rebase.
  EXPECT_EQ(error_of(change(state, json(R"({"type":"undo"})"))), "There is no edit to undo or redo");
}

TEST_F(EditorProtocol, TheMemoRevisionAloneMakesTheDraftStale) {
  open();
  // The text equals the one from the setup; only the revision differs.
  save_memo("Ann called about the budget. Ann agreed.", 9);
  EXPECT_EQ(open()["stale"], true);
}

// Adds the request form used for preview and export. A request names the draft by key and
// revision, so one built from an older state is recognised as outdated.
class EditedExport : public EditorProtocol {
 protected:
  Value request(const Value& state) {
    Value r = selectors_;
    r["editor"] = true;
    r["editor_version"] = 1;
    r["draft_key"] = state["key"];
    r["draft_revision"] = state["revision"];
    return r;
  }
};

TEST_F(EditedExport, PreviewTokenBindsTheDraftAndEditsAddTheNotice) {
  // The copy hides a word, so that it is one a redacted export writes.
  ASSERT_TRUE(redaction::save_plan(conn_, "m", json(R"({"entities":[{"id":"c","category":"custom","action":"hide","scope":"values","values":["agreed"]}]})")));
  Value state = open();
  auto first = redaction::preview_redacted_export(conn_, memo_, request(state));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ((*first)["notice"], "");
  // The same request on unchanged data gives the same token, so a token can be checked by
  // computing it again.
  EXPECT_EQ(redaction::preview_redacted_export(conn_, memo_, request(state)).value()["token"], (*first)["token"]);
  const std::string block = block_with(state, "budget")["id"].get<std::string>();
  const Value edited = ok(change(state, Value{{"type", "edit"}, {"block", block}, {"text", "Nothing to see."}}));
  // The old state still says revision 0 while the draft is at 1. The request fails on that and
  // does not silently preview the newer copy.
  EXPECT_EQ(error_of(redaction::preview_redacted_export(conn_, memo_, request(state))),
            "The export draft changed. Preview the current copy again.");
  auto second = redaction::preview_redacted_export(conn_, memo_, request(edited));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_NE((*second)["token"], (*first)["token"]);
  EXPECT_EQ((*second)["notice"], std::string(redaction::kRedactionNotice));
  EXPECT_NE((*second)["text"].get<std::string>().find("Nothing to see."), std::string::npos);

  Value export_request = request(edited);
  export_request["token"] = (*second)["token"];
  export_request["filename"] = (*second)["filename"];
  // With the token and file name of the preview, the export returns exactly the text that was
  // reviewed.
  EXPECT_EQ(redaction::redacted_export_text(conn_, memo_, export_request, "en").value(), (*second)["text"]);
  // The token is still good here; a different file name alone is enough for a refusal.
  export_request["filename"] = "other.txt";
  auto refused = redaction::redacted_export_text(conn_, memo_, export_request, "en");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "The destination filename differs from the reviewed export. Edit the title in the export copy, then preview again.");
}

TEST_F(EditedExport, TheExportRefusesATokenOfAChangedPlanDraftTitleOrLocale) {
  // The copy hides a word, so that it is one a redacted export writes.
  ASSERT_TRUE(redaction::save_plan(conn_, "m", json(R"({"entities":[{"id":"c","category":"custom","action":"hide","scope":"values","values":["agreed"]}]})")));
  Value state = open();
  auto preview = prepare_edited_export(conn_, memo_, request(state));
  ASSERT_TRUE(preview) << preview.error().message;
  // The request is taken by value and gets the token and file name of the one preview above. The
  // cases differ only in the request they pass and in what was stored since.
  auto export_with = [&](Value r) {
    r["token"] = (*preview)["token"];
    r["filename"] = (*preview)["filename"];
    auto text = redaction::redacted_export_text(conn_, memo_, r, "en");
    return text ? std::string("ok") : text.error().message;
  };
  EXPECT_EQ(export_with(request(state)), "ok");
  const std::string out_of_date = "This export preview is out of date. Open the redacted export and review it again.";
  // Another locale names another document, whose draft the preview never saw.
  Value other_locale = request(state);
  // The selectors now name the German document while the draft key still names the first one, so
  // the mismatch is reported before the token is considered.
  other_locale["locale"] = "de";
  EXPECT_EQ(export_with(other_locale), "This export editor protocol or draft reference is invalid");
  // The plan changed after the preview (a value outside the title, so the file name stays).
  ASSERT_TRUE(redaction::save_plan(conn_, "m", json(R"({"entities":[{"id":"b","category":"custom","action":"hide","scope":"values","values":["budget"]}]})")));
  // Writing the plan leaves the draft's revision alone, so the request still fits the draft and
  // the refusal comes from the token.
  EXPECT_EQ(export_with(request(state)), out_of_date);
  ASSERT_TRUE(redaction::save_plan(conn_, "m", json(R"({"entities":[]})")));
  // The copy's title was edited: another file name.
  state = open();
  const std::string title = block_with(state, "Call with Ann")["id"].get<std::string>();
  // The edit changes the draft as well as the file name, and the message about the file name is
  // the one returned.
  state = ok(change(state, Value{{"type", "edit"}, {"block", title}, {"text", "Renamed"}}));
  EXPECT_EQ(export_with(request(state)),
            "The destination filename differs from the reviewed export. Edit the title in the export copy, then preview again.");
  // The memo was renamed: the draft is stale until rebased.
  extra_["title"] = "Other title";
  save_memo("Ann called about the budget. Ann agreed.", 5);
  // The request fits the stored draft, but its source is outdated, and this is reported ahead of
  // the token and file name.
  EXPECT_EQ(export_with(request(state)),
            "The source changed. Resolve the previous draft against the current source before previewing.");
}

TEST_F(EditedExport, ProtocolAndStateRefusals) {
  // No selectors are given, so the defaults apply, and they lead to the same key as the fixture's.
  // The request is well formed and fails only because no draft exists yet.
  EXPECT_EQ(error_of(prepare_edited_export(conn_, memo_, Value{{"editor", true}, {"editor_version", 1}, {"draft_key", document_key(selectors_)}})),
            "Open the export-copy editor before previewing");
  Value state = open();
  Value wrong = request(state);
  wrong["editor_version"] = 2;
  EXPECT_EQ(error_of(prepare_edited_export(conn_, memo_, wrong)), "This export editor protocol or draft reference is invalid");
  wrong = request(state);
  wrong["draft_key"] = "x";
  EXPECT_EQ(error_of(prepare_edited_export(conn_, memo_, wrong)), "This export editor protocol or draft reference is invalid");
  save_memo("Something else entirely.", 5);
  EXPECT_EQ(error_of(prepare_edited_export(conn_, memo_, request(state))),
            "The source changed. Resolve the previous draft against the current source before previewing.");
}

TEST_F(EditedExport, SubtitleEditsMayHoldPayloadTextOnly) {
  // Timed subtitles need the recording's media where the memo says it is.
  std::ofstream(dir_.file("call.wav")) << "media";
  extra_["source_path"] = dir_.file("call.wav").string();
  save_memo("Ann called about the budget. Ann agreed.");
  // Switched before opening, so the draft's blocks are those of the subtitle document.
  selectors_ = json(R"({"kind":"transcript","format":"srt"})");
  Value state = open();
  const std::string cue = block_with(state, "budget")["id"].get<std::string>();
  const char* refused = "Subtitle edits cannot add blank cue separators or timecode rows. Edit payload text only.";
  // A blank line ends a cue in this format and an arrow row reads as its timing, so either would
  // break the file's structure. A trailing newline is refused too, since it leaves an empty row
  // before the next cue.
  for (const char* text : {"one\n\ntwo", "00:00:01,000 --> 00:00:02,000", "words\n"}) {
    SCOPED_TRACE(text);
    // The edit is stored without complaint; the check comes when the export is prepared. The state
    // is carried on because each edit raises the revision.
    state = ok(change(state, Value{{"type", "edit"}, {"block", cue}, {"text", text}}));
    EXPECT_EQ(error_of(prepare_edited_export(conn_, memo_, request(state))), refused);
  }
  // A single line break inside the text is allowed, since the rows on both sides of it hold words.
  state = ok(change(state, Value{{"type", "edit"}, {"block", cue}, {"text", "first line\nsecond line"}}));
  EXPECT_EQ(error_of(prepare_edited_export(conn_, memo_, request(state))), "ok");
}

}  // namespace
}  // namespace redaction_editor

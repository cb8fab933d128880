/*
 * Checks how a selection made in the editor becomes a redaction candidate, first on bare surfaces
 * and then through `select_text` with a stored memo. The fixture builds the request as a front end
 * would: it renders the document, finds a phrase and sends its positions with a digest of the
 * surfaces. A request is therefore good only for the text it was built from, and the refusal tests
 * change the request or the memo afterwards.
 */
#include "redaction_editor/selection.h"

#include <gtest/gtest.h>

#include "redaction/candidates.h"
#include "redaction/export_document.h"
#include "redaction/plan.h"
#include "redaction_editor/editor_store.h"
#include "storage/schema.h"
#include "testing/json.h"
#include "testing/temp_dir.h"
#include "workspace_database/record_store.h"

namespace redaction_editor {
namespace {

using core::json::Value;
using vtest::json;

TEST(SelectionCandidate, NeedsAKnownCategoryAndPositionsOfAnOccurrence) {
  // The text has 13 characters, with "Ann" at [5, 8) and [10, 13). Surface "b" has a text that is
  // not a string.
  const std::vector<Value> surfaces{json(R"({"key":"a","text":"call Ann, Ann"})"), json(R"({"key":"b","text":7})")};
  auto found = selection_candidate(surfaces, json(R"({"surface":"a","start":10,"end":13,"category":"person"})"));
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["text"], "Ann");
  EXPECT_EQ((*found)["provider"], "manual");
  EXPECT_EQ((*found)["surface"], "a");
  // In order: an empty range, an end of 14 past the 13 characters, an unknown category, no
  // category, a start given as text, an unknown surface, a surface without text, and a range
  // holding just the space at 4.
  for (const char* bad : {R"({"surface":"a","start":5,"end":5,"category":"person"})",
                          R"({"surface":"a","start":5,"end":14,"category":"person"})",
                          R"({"surface":"a","start":5,"end":8,"category":"nickname"})",
                          R"({"surface":"a","start":5,"end":8})", R"({"surface":"a","start":"5","end":8,"category":"person"})",
                          R"({"surface":"c","start":0,"end":1,"category":"person"})",
                          R"({"surface":"b","start":0,"end":1,"category":"person"})",
                          R"({"surface":"a","start":4,"end":5,"category":"person"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(selection_candidate(surfaces, json(bad)));
  }
}

class SelectText : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = storage::Connection::open(dir_.file("voice.sqlite3").string());
    ASSERT_TRUE(conn);
    conn_ = std::move(*conn);
    ASSERT_TRUE(storage::ensure_core_schema(conn_));
    // `SetUp` saves no plan, so the tests start with an empty plan table.
    ASSERT_TRUE(redaction::create_plan_table(conn_));
    save_memo("Ann called about the budget. Ann agreed.");
  }
  // Saves under the same id "m" and reads the record back, so `memo_` is what the database holds.
  // Requests built before the call keep the digest of the earlier text.
  void save_memo(const std::string& text) {
    Value m{{"id", "m"}, {"title", "Call with Ann"}, {"revision", 4},
            {"segments", Value::array({Value{{"id", 1}, {"start", 0}, {"end", 2}, {"speaker", "SPEAKER_00"}, {"text", text}}})}};
    ASSERT_TRUE(workspace_database::save_record(conn_, "memo", m));
    memo_ = workspace_database::load_record(conn_, "memo", "m").value();
  }
  // The body a front end sends after loading the document's surfaces; `text` is where to select.
  Value body_for(std::string_view phrase, size_t nth = 0, std::string_view category = "person") {
    // An empty object selects the default document, and the request below names it as a TXT
    // transcript; the two must agree or the digest would not match.
    const Value document = redaction::build_export_document(conn_, memo_, redaction::read_export_selection(Value::object())).value();
    surfaces_ = document["surfaces"].get<std::vector<Value>>();
    for (const auto& s : surfaces_) {
      // Positions count characters, not bytes, so both the text and the phrase are converted
      // before the search.
      const std::u32string chars = redaction::chars_of(s["text"].get<std::string>());
      const std::u32string needle = redaction::chars_of(phrase);
      for (size_t at = chars.find(needle); at != std::u32string::npos; at = chars.find(needle, at + 1)) {
        // `nth` counts hits over all surfaces together, not per surface. At 0 the function returns
        // at once, so the wrapped value of the unsigned counter is never used.
        if (nth-- > 0) continue;
        return Value{{"kind", "transcript"},
                     {"format", "txt"},
                     {"source_digest", source_digest(surfaces_)},
                     {"selection", Value{{"surface", s["key"]}, {"start", at}, {"end", at + needle.size()},
                                         {"category", std::string(category)}, {"text", std::string(phrase)}}}};
      }
    }
    // A non-fatal failure: the test is marked as failed but goes on with a null body.
    ADD_FAILURE() << "no " << phrase;
    return Value();
  }
  // Turns the result into one string, so a test can compare a refusal by its exact message.
  std::string error_of(const Value& body) {
    auto r = select_text(conn_, memo_, body);
    return r ? "ok" : r.error().message;
  }

  vtest::TempDir dir_;
  storage::Connection conn_;
  Value memo_;
  std::vector<Value> surfaces_;
};

TEST_F(SelectText, AnswersTheSelectedOccurrenceAndEveryMatch) {
  // Index 1 asks for the second hit, so the reply has to point at that place and not at the first
  // match.
  const Value body = body_for("Ann", 1);
  auto reply = select_text(conn_, memo_, body);
  ASSERT_TRUE(reply) << reply.error().message;
  // The title and both mentions in the reading text.
  EXPECT_EQ((*reply)["count"], 3);
  ASSERT_EQ((*reply)["matches"].size(), 3u);
  EXPECT_EQ((*reply)["selected"]["start"], body["selection"]["start"]);
  EXPECT_EQ((*reply)["selected"]["surface"], body["selection"]["surface"]);
  for (const auto& m : (*reply)["matches"]) EXPECT_EQ(m["category"], "person");
  // Without a `text` member the comparison is skipped.
  Value bare = body;
  bare["selection"].erase("text");
  EXPECT_EQ(error_of(bare), "ok");
}

TEST_F(SelectText, RefusesStaleViewsAndBadSelections) {
  Value body = body_for("budget");
  Value wrong_text = body;
  // Seven characters against a range of six: the text sent along must equal the text at the
  // positions.
  wrong_text["selection"]["text"] = "budgets";
  EXPECT_EQ(error_of(wrong_text), "The selected text does not match its original character positions");
  Value bad_category = body;
  // Category keys are compared with case, so "Person" is unknown although "person" is accepted
  // elsewhere here.
  bad_category["selection"]["category"] = "Person";
  EXPECT_EQ(error_of(bad_category), "Select a phrase inside one original block");
  // The memo changes after `body` was built. The phrase "budget" has not moved, but the digest
  // covers the whole text, so the request is still refused.
  save_memo("Ann called about the budget. Ann agreed later.");
  EXPECT_EQ(error_of(body), "The original changed. Review the current source before selecting text.");
}

TEST_F(SelectText, APhraseMayHoldUpTo200Characters) {
  // One run exactly at the limit and one a single character over it, kept apart by " y " so that
  // each is a phrase of its own.
  save_memo(std::string(200, 'x') + " y " + std::string(201, 'z'));
  // The body is built after `save_memo`, so its digest is current and only the length decides.
  EXPECT_EQ(error_of(body_for(std::string(200, 'x'), 0, "custom")), "ok");
  EXPECT_EQ(error_of(body_for(std::string(201, 'z'), 0, "custom")),
            "Select up to 200 characters for a redaction rule. Edit longer passages in the export copy.");
}

TEST_F(SelectText, ASummaryDocumentNeedsItsSavedSummary) {
  // Starts as a good transcript request; only the kind and format change, so the refusals come
  // from the choice of document.
  Value body = body_for("budget");
  body["kind"] = "summary";
  body["format"] = "md";
  // No saved summary here: building the document fails first, with its own message.
  EXPECT_NE(error_of(body), "ok");
  // Without a format the editor's document is the summary as TXT, which has no redacted export.
  body.erase("format");
  // The message differs from the missing-summary case, so the format is refused before the summary
  // is looked up.
  EXPECT_EQ(error_of(body), "Redaction is available for transcript TXT, transcript SRT and saved-summary Markdown only");
}

}  // namespace
}  // namespace redaction_editor

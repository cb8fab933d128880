// The user's edit: the revision check, title and text limits, check-mark toggles, structure
// staleness and the suggestions' binding.
#include "summary_fixture.h"

#include "core/digest.h"
#include "runtime_journal/field_rules.h"
#include "summaries/summary_edits.h"
#include "summaries/summary_store.h"

namespace sumtest {
namespace {

using namespace summaries;

template <class R>
std::string error_of(const R& r) {
  // An unexpected success compares as "<ok>" and shows up in the failure text, and error() is read
  // only when there is an error.
  return r ? "<ok>" : r.error().message;
}

// Each test starts with summary s1 stored under memo m1 at revision 1. All edits pass through the
// same m_, so a test can check both the database and what update_summary does to the caller's
// memo.
class SummaryEdit : public SummaryDb {
 protected:
  void SetUp() override {
    // This override replaces the base SetUp, so the base must be called here, before the store
    // below uses db().
    SummaryDb::SetUp();
    Value doc = generated("s1", "- [ ] Send notes\n1) [X] Book room\nPlain line");
    doc["suggestions"] = {{"questions", {"What next?"}}};
    // The two key points are the count that the staleness event reports later.
    doc["structure"] = {{"version", 2}, {"key_points", Value::array({Value{{"detail", "a"}}, Value{{"detail", "b"}}})}};
    doc["presentation"] = {{"visuals", Value::array()}};
    ASSERT_TRUE(store_generated_summary(db(), m_, doc));
  }
  core::Status edit(const Value& request) { return update_summary(db(), m_, "s1", request); }
  // Loads from the database on each call, so it shows what was written and not what m_ holds. The
  // result is dereferenced directly, so s1 must exist.
  Value stored() { return *load_summary(db(), "m1", "s1"); }
  size_t journalled(std::string_view reason) {
    size_t n = 0;
    // The comparison adds 0 or 1; an event without a reason_code is compared as an empty string.
    for (const auto& e : journal_->events_named("stage_detail")) n += e.fields.value("reason_code", "") == reason;
    return n;
  }
  Value m_ = memo("m1");
};

TEST_F(SummaryEdit, RevisionIsCheckedAndRaisedOncePerEdit) {
  // The blanks around the title are trimmed before it is stored.
  ASSERT_TRUE(edit(Value{{"expected_revision", 1}, {"title", "  New title  "}}));
  EXPECT_EQ(stored()["title"], "New title");
  EXPECT_EQ(stored()["revision"], 2);
  EXPECT_EQ(stored()["edited"], true);
  EXPECT_EQ(stored()["provenance"]["user_edited"], true);
  EXPECT_EQ(m_["summaries"][0]["revision"], 2);  // the memo was reloaded
  // The same request again was made on the revision the first one replaced.
  for (const Value& expected : {Value(1), Value(), Value("2"), Value(-2), Value(2.5)}) {
    Value request{{"title", "x"}};
    // A null entry stands for a request without the member. The stored revision is 2 by now, so
    // the string "2" shows that the type counts as well as the value.
    if (!expected.is_null()) request["expected_revision"] = expected;
    EXPECT_EQ(error_of(edit(request)), kRevisionConflict) << expected.dump();
  }
  EXPECT_EQ(error_of(update_summary(db(), m_, "missing", Value{{"expected_revision", 1}})), "Summary not found");
  // Revision 2 is the current one, so the refusal comes from the memo's missing id alone.
  Value no_id{{"title", "x"}};
  EXPECT_EQ(error_of(update_summary(db(), no_id, "s1", Value{{"expected_revision", 2}})), "Recording ID is required");
  // A request with neither member still counts as an edit.
  ASSERT_TRUE(edit(Value{{"expected_revision", 2}}));
  EXPECT_EQ(stored()["revision"], 3);
}

TEST_F(SummaryEdit, ADocumentWithoutRevisionCountsAsRevisionOne) {
  Value doc = stored();
  doc.erase("revision");
  // update_summary_payload writes the document directly, which leaves it stored without a
  // revision. The edit below must then expect 1 and raise it to 2.
  ASSERT_TRUE(update_summary_payload(db(), doc));
  ASSERT_TRUE(edit(Value{{"expected_revision", 1}}));
  EXPECT_EQ(stored()["revision"], 2);
}

TEST_F(SummaryEdit, TitleAndTextLimits) {
  std::string chinese;
  // The character takes three bytes in UTF-8, so this title is 600 bytes long. It is accepted,
  // which shows that the limit of 200 counts characters; 201 one-byte letters are refused below.
  for (int i = 0; i < 200; ++i) chinese += "字";
  EXPECT_TRUE(edit(Value{{"expected_revision", 1}, {"title", chinese}}));
  // The expected revision is right in each request, so only the title can cause the refusal. A
  // title given as null is an error, whereas leaving the member out is allowed.
  for (const Value& bad : {Value(std::string(201, 'a')), Value("   "), Value(), Value(3)})
    EXPECT_EQ(error_of(edit(Value{{"expected_revision", 2}, {"title", bad}})), kTitleLength) << bad.dump();
  // One byte over the limit; the last line of the test stores exactly 1,000,000 and passes.
  EXPECT_EQ(error_of(edit(Value{{"expected_revision", 2}, {"markdown", std::string(1'000'001, 'a')}})),
            kInvalidSummaryText);
  EXPECT_EQ(error_of(edit(Value{{"expected_revision", 2}, {"markdown", 5}})), kInvalidSummaryText);
  EXPECT_EQ(stored()["revision"], 2);  // refused edits wrote nothing
  EXPECT_TRUE(edit(Value{{"expected_revision", 2}, {"markdown", std::string(1'000'000, 'a')}}));
}

TEST_F(SummaryEdit, ToggleDetection) {
  // An edit is a toggle when both texts have the same number of lines and differ at most in one
  // check mark, so identical texts count too. "✓" takes three bytes and the blank that replaces it
  // one, so equal byte length cannot be required.
  const struct {
    const char* before;
    const char* after;
    bool toggle;
  } cases[] = {
      {"- [ ] a", "- [x] a", true},
      {"1) [X] a", "1) [ ] a", true},
      {"  * [✓] a\nb", "  * [ ] a\nb", true},
      {"same\n", "same\n", true},
      {"[ ] a", "[x] a", false},       // no list marker
      {"- [ ] a", "- [-] a", false},   // not a check mark
      {"- [ ] a", "- [x] b", false},   // two changes
      {"- [ ] a", "- [ ] a\n", false},  // line count differs
      {"x- [ ] a", "x- [x] a", false},
      {"12. [ ] a", "12. [x] a", true},
      {"1.. [ ] a", "1.. [x] a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_checkbox_toggle_edit(c.before, c.after), c.toggle) << c.before;
}

TEST_F(SummaryEdit, TickingABoxKeepsStructureAndRebindsSuggestions) {
  // Only the mark on the first line differs from the text stored in SetUp.
  const std::string ticked = "- [x] Send notes\n1) [X] Book room\nPlain line";
  ASSERT_TRUE(edit(Value{{"expected_revision", 1}, {"markdown", ticked}}));
  const Value doc = stored();
  EXPECT_FALSE(doc["structure"].contains("stale"));
  EXPECT_FALSE(doc["presentation"].contains("stale"));
  // Digest and revision must both follow the new text. If either kept its old value, the
  // suggestions would stay bound to the text before the tick.
  EXPECT_EQ(doc["suggestions"]["markdown_digest"], core::sha256_hex(ticked));
  EXPECT_EQ(doc["suggestions"]["summary_revision"], 2);
  EXPECT_EQ(m_["summaries"][0]["suggestions"]["valid"], true);
  EXPECT_EQ(journalled("summary_structure_stale") + journalled("summary_edit_reconciled"), 0u);
}

TEST_F(SummaryEdit, ATextEditMarksTheStructureStaleAndUnbindsSuggestions) {
  // Two lines in place of three can never pass as a toggle, so this takes the path that reconciles
  // the visuals.
  ASSERT_TRUE(edit(Value{{"expected_revision", 1}, {"markdown", "Rewritten\nand longer"}}));
  const Value doc = stored();
  EXPECT_EQ(doc["structure"]["stale"], true);
  EXPECT_EQ(doc["structure"]["stale_reason"], "markdown_edited");
  EXPECT_EQ(doc["presentation"]["visuals"], Value::array());
  EXPECT_EQ(doc["presentation"]["stale"], true);
  EXPECT_EQ(doc["presentation"]["status"], "stale");
  EXPECT_EQ(doc["presentation"]["edit_reconciliation"]["retained_items"], 0);
  // The suggestions still name revision 1 while the document is at 2, and the reloaded memo lists
  // them as invalid.
  EXPECT_EQ(doc["suggestions"]["summary_revision"], 1);  // left as it was
  EXPECT_EQ(m_["summaries"][0]["suggestions"]["valid"], false);
  ASSERT_EQ(journalled("summary_structure_stale"), 1u);
  for (const auto& e : journal_->events_named("stage_detail"))
    if (e.fields.value("reason_code", "") == "summary_structure_stale") {
      EXPECT_EQ(e.fields["count"], 2);
      EXPECT_EQ(e.fields["revision"], 2);
    }
  // The reconciliation is journalled even though there were no visuals to keep or drop.
  EXPECT_EQ(journalled("summary_edit_reconciled"), 1u);

  // Both events pass the journal's vocabulary once the ids are the workspace's UUIDs.
  for (auto e : journal_->events_named("stage_detail")) {
    // The loop variable is a copy, so replacing the ids leaves the recorded events as they were.
    e.fields["memo_id"] = "0b9e5f2c-4a1d-4c3e-9f2a-1b2c3d4e5f60";
    e.fields["document_id"] = "1b9e5f2c-4a1d-4c3e-9f2a-1b2c3d4e5f60";
    EXPECT_TRUE(runtime_journal::record_admitted(e.module, e.event, e.fields)) << e.fields.dump();
  }
  // A title-only edit afterwards changes neither; a version-4 structure is never marked.
  Value v4 = stored();
  // Replacing the whole structure also removes the stale flag set by the edit above, so the last
  // check sees only what mark_structure_stale does.
  v4["structure"] = {{"version", 4}};
  EXPECT_FALSE(mark_structure_stale(v4));
  EXPECT_FALSE(v4["structure"].contains("stale"));
}

// A document whose sections' items are shown as paragraphs and by visual aids bound to them.
Value sectioned_document(Value doc, Value visuals) {
  const std::string decisions =
      "## Decisions\n\n**Budget**: Fixed at ten [S1]\n\n**Venue**: Main hall [S2]\n\n**Date**: Friday [S3]\n";
  const std::string risks = "## Risks\n\n**Delay**: Supplier late [S4]\n";
  // Label, statement and segment spell out the paragraph: item("Budget", "Fixed at ten", 1)
  // belongs to "**Budget**: Fixed at ten [S1]". If one side is changed here without the other, the
  // visuals no longer match.
  auto item = [](const char* label, const char* statement, int segment) {
    return Value{{"label", label}, {"statement", statement}, {"qualifications", ""}, {"source_ids", {segment}}};
  };
  doc["markdown"] = decisions + "\n" + risks;
  doc["source_segments"] = Value::array();
  for (int n = 1; n <= 4; ++n) doc["source_segments"].push_back(Value{{"id", n}, {"text", "said"}, {"start", n}});
  // The sections record heading, text and items as they were before the edit. The binding index of
  // a visual refers to this list, not to the order of sections in the edited text.
  doc["provenance"] = {
      {"document_sections",
       Value::array({Value{{"index", 0}, {"heading", "Decisions"}, {"markdown", decisions},
                           {"items", Value::array({item("Budget", "Fixed at ten", 1), item("Venue", "Main hall", 2),
                                                   item("Date", "Friday", 3)})}},
                     Value{{"index", 1}, {"heading", "Risks"}, {"markdown", risks},
                           {"items", Value::array({item("Delay", "Supplier late", 4)})}}})}};
  doc["presentation"] = {{"visuals", std::move(visuals)}};
  return doc;
}

Value card(const char* label, const char* text, int id) {
  return Value{{"label", label}, {"text", text}, {"source_ids", {id}}};
}
// The form used in a table's row_items: the statement is in lead and text is empty, where a card
// has it in text.
Value shown(const char* label, const char* lead, int id) {
  return Value{{"label", label}, {"lead", lead}, {"text", ""}, {"source_ids", {id}}};
}

TEST_F(SummaryEdit, ATextEditKeepsOnlyTheVisualAidsStillFoundInTheText) {
  // binding_section_index names the section in the original record, section_index its place in the
  // current text. When the edit swaps the two sections, the first stays 0 and the second becomes
  // 1.
  const Value cards{{"kind", "cards"},
                    {"title", "Decisions"},
                    {"binding_section_index", 0},
                    {"section_index", 0},
                    {"source_ids", {1, 2, 3}},
                    {"items", Value::array({card("Budget", "Fixed at ten", 1), card("Venue", "Main hall", 2),
                                            card("Date", "Friday", 3)})}};
  Value custom_cards = cards;
  // A title equal to the old heading follows the heading, so "Decisions" becomes "Agreed". Any
  // other title stays only while the aid is whole: the graph keeps "Flow", but these cards lose
  // "My picks" once an item is gone.
  custom_cards["title"] = "My picks";
  Value noted_cards = cards;
  noted_cards["note"] = "What we settled";
  // rows and row_items run in parallel, so a row that is dropped has to leave both, and source_ids
  // shrinks to the ids of the rows that remain.
  const Value table{{"kind", "table"},
                    {"title", "Plan"},
                    {"binding_section_index", 0},
                    {"headers", {"Item", "Detail"}},
                    {"rows", Value::array({Value{"Budget", "Fixed at ten"}, Value{"Venue", "Main hall"}})},
                    {"row_items", Value::array({shown("Budget", "Fixed at ten", 1), shown("Venue", "Main hall", 2)})},
                    {"source_ids", {1, 2}}};
  // Timeline entries have no label or ids of their own here; the text matches the item's
  // statement, and the id stands on the aid.
  const Value timeline{{"kind", "timeline"},
                       {"title", "Risks"},
                       {"binding_section_index", 1},
                       {"source_ids", {4}},
                       {"items", Value::array({Value{{"time", "10:00"}, {"text", "Supplier late"}}})}};
  // The second entry would match by itself, yet it is dropped with the excerpt, so two items count
  // as omitted.
  Value excerpt_timeline = timeline;
  excerpt_timeline["items"] = Value::array({Value{{"time", "10:00"}, {"text", "Supplier late"}, {"source_excerpt", true}},
                                            Value{{"time", "11:00"}, {"text", "Supplier late"}}});
  // The graph has no binding_section_index. The kept copy gets 0, the value of its original
  // section_index.
  const Value graph{{"kind", "graph"},
                    {"title", "Flow"},
                    {"section_index", 0},
                    {"source_ids", {1, 2}},
                    {"nodes", Value::array({Value{{"text", "Budget"}, {"detail", "Fixed at ten"}},
                                            Value{{"text", "Venue"}, {"detail", "Main hall"}}})}};
  Value relabelled_graph = graph;
  // The detail "Main hall" still matches, but the label does not. One such node drops the whole
  // graph, so this copy adds two omitted nodes to the two retained from the intact one.
  relabelled_graph["nodes"][1]["text"] = "Place";

  const std::string budget = "**Budget**: Fixed at ten [S1]", venue = "**Venue**: Main hall [S2]",
                    date = "**Date**: Friday [S3]", delay = "**Delay**: Supplier late [S4]";
  // Sections swapped and the decisions' heading renamed; every paragraph unchanged.
  const std::string renamed = "## Risks\n\n" + delay + "\n\n## Agreed\n\n" + budget + "\n\n" + venue + "\n\n" + date;
  // One statement differs by a single word, so the cards for ids 1 and 3 remain and id 2 goes.
  const std::string venue_changed = "## Decisions\n\n" + budget + "\n\n**Venue**: Side hall [S2]\n\n" + date +
                                    "\n\n## Risks\n\n" + delay;
  // Each paragraph is still there word for word, but Venue now stands under Risks. One aid cannot
  // belong to two sections, so all three cards go.
  const std::string venue_moved = "## Decisions\n\n" + budget + "\n\n" + date + "\n\n## Risks\n\n" + delay + "\n\n" + venue;
  const std::string budget_removed = "## Decisions\n\n" + venue + "\n\n" + date + "\n\n## Risks\n\n" + delay;

  // The counts are cards, rows, entries or nodes. An aid refused as a whole for its note or its
  // kind counts as one, even though the noted cards hold three items.
  const struct {
    const char* name;
    Value visuals;
    std::string markdown;
    Value kept;  // the members each kept aid must have
    const char* status;
    int retained, omitted;
  } cases[] = {
      {"cards found whole follow the renamed heading", Value::array({cards}), renamed,
       Value::array({Value{{"title", "Agreed"}, {"section_index", 1}, {"binding_section_index", 0},
                           {"source_ids", {1, 2, 3}},
                           {"items", Value::array({card("Budget", "Fixed at ten", 1), card("Venue", "Main hall", 2),
                                                   card("Date", "Friday", 3)})}}}),
       "ready", 3, 0},
      {"cards with a changed item keep the rest and lose their custom title", Value::array({custom_cards}),
       venue_changed,
       Value::array({Value{{"title", ""}, {"section_index", 0}, {"source_ids", {1, 3}},
                           {"items", Value::array({card("Budget", "Fixed at ten", 1), card("Date", "Friday", 3)})}}}),
       "partial", 2, 1},
      {"cards whose items now stand in two sections are dropped", Value::array({cards}), venue_moved, Value::array(),
       "stale", 0, 3},
      {"an aid with a note is dropped", Value::array({noted_cards}), renamed, Value::array(), "stale", 0, 1},
      {"a table keeps the rows still found", Value::array({table}), budget_removed,
       Value::array({Value{{"title", ""},
                           {"section_index", 0},
                           {"rows", Value::array({Value{"Venue", "Main hall"}})},
                           {"row_items", Value::array({shown("Venue", "Main hall", 2)})},
                           {"source_ids", {2}}}}),
       "partial", 1, 1},
      {"a timeline found whole keeps its entries", Value::array({timeline}), renamed,
       Value::array({Value{{"title", "Risks"}, {"section_index", 0}, {"binding_section_index", 1},
                           {"items", timeline["items"]}, {"source_ids", {4}}}}),
       "ready", 1, 0},
      {"a source excerpt drops the whole timeline", Value::array({excerpt_timeline}), renamed, Value::array(), "stale",
       0, 2},
      {"graph nodes match by label and detail", Value::array({graph, relabelled_graph}), renamed,
       Value::array({Value{{"title", "Flow"}, {"section_index", 1}, {"binding_section_index", 0},
                           {"nodes", graph["nodes"]}}}),
       "partial", 2, 2},
      {"other kinds are dropped; non-objects and empty cards uncounted",
       Value::array({"x", Value{{"kind", "chart"}}, Value{{"kind", "cards"}, {"items", Value::array()}}}), renamed,
       Value::array(), "stale", 0, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case stores a summary of its own, v0, v1 and so on, so each one starts at revision 1
    // and no case sees another's edit.
    const std::string id = "v" + std::to_string(n++);
    ASSERT_TRUE(store_generated_summary(db(), m_, sectioned_document(generated(id), c.visuals)));
    ASSERT_TRUE(update_summary(db(), m_, id, Value{{"expected_revision", 1}, {"markdown", c.markdown}}));
    const Value presentation = (*load_summary(db(), "m1", id))["presentation"];
    // The sizes must agree before the loop below indexes both lists. The loop compares only the
    // members named in kept, so others may differ unnoticed.
    ASSERT_EQ(presentation["visuals"].size(), c.kept.size()) << presentation.dump();
    for (size_t i = 0; i < c.kept.size(); ++i)
      for (const auto& [key, value] : c.kept[i].items()) EXPECT_EQ(presentation["visuals"][i][key], value) << key;
    EXPECT_EQ(presentation["status"], c.status);
    // The flag is set only when no aid is left; a partial result is not stale.
    EXPECT_EQ(presentation["stale"], c.kept.empty());
    EXPECT_EQ(presentation["edit_reconciliation"],
              (Value{{"method", "exact-current-paragraph-and-original-binding"},
                     {"omitted_items", c.omitted},
                     {"retained_items", c.retained},
                     {"version", 1}}));
    // The journal grows over all cases, so the last event is the one that belongs to this edit.
    const auto events = journal_->events_named("stage_detail");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().fields["reason_code"], "summary_edit_reconciled");
    EXPECT_EQ(events.back().fields["count"], c.retained);
    // The event knows two outcomes where the document has three states: three cards omitted and
    // none kept is "stale" in the document but "partial" here.
    EXPECT_EQ(events.back().fields["outcome"], c.omitted == 0 ? "complete" : "partial");
  }
}

}  // namespace
}  // namespace sumtest

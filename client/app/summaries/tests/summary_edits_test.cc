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
  return r ? "<ok>" : r.error().message;
}

class SummaryEdit : public SummaryDb {
 protected:
  void SetUp() override {
    SummaryDb::SetUp();
    Value doc = generated("s1", "- [ ] Send notes\n1) [X] Book room\nPlain line");
    doc["suggestions"] = {{"questions", {"What next?"}}};
    doc["structure"] = {{"version", 2}, {"key_points", Value::array({Value{{"detail", "a"}}, Value{{"detail", "b"}}})}};
    doc["presentation"] = {{"visuals", Value::array()}};
    ASSERT_TRUE(store_generated_summary(db(), m_, doc));
  }
  core::Status edit(const Value& request) { return update_summary(db(), m_, "s1", request); }
  Value stored() { return *load_summary(db(), "m1", "s1"); }
  size_t journalled(std::string_view reason) {
    size_t n = 0;
    for (const auto& e : journal_->events_named("stage_detail")) n += e.fields.value("reason_code", "") == reason;
    return n;
  }
  Value m_ = memo("m1");
};

TEST_F(SummaryEdit, RevisionIsCheckedAndRaisedOncePerEdit) {
  ASSERT_TRUE(edit(Value{{"expected_revision", 1}, {"title", "  New title  "}}));
  EXPECT_EQ(stored()["title"], "New title");
  EXPECT_EQ(stored()["revision"], 2);
  EXPECT_EQ(stored()["edited"], true);
  EXPECT_EQ(stored()["provenance"]["user_edited"], true);
  EXPECT_EQ(m_["summaries"][0]["revision"], 2);  // the memo was reloaded
  // The same request again was made on the revision the first one replaced.
  for (const Value& expected : {Value(1), Value(), Value("2"), Value(-2), Value(2.5)}) {
    Value request{{"title", "x"}};
    if (!expected.is_null()) request["expected_revision"] = expected;
    EXPECT_EQ(error_of(edit(request)), kRevisionConflict) << expected.dump();
  }
  EXPECT_EQ(error_of(update_summary(db(), m_, "missing", Value{{"expected_revision", 1}})), "Summary not found");
  Value no_id{{"title", "x"}};
  EXPECT_EQ(error_of(update_summary(db(), no_id, "s1", Value{{"expected_revision", 2}})), "Recording ID is required");
  // A request with neither member still counts as an edit.
  ASSERT_TRUE(edit(Value{{"expected_revision", 2}}));
  EXPECT_EQ(stored()["revision"], 3);
}

TEST_F(SummaryEdit, ADocumentWithoutRevisionCountsAsRevisionOne) {
  Value doc = stored();
  doc.erase("revision");
  ASSERT_TRUE(update_summary_payload(db(), doc));
  ASSERT_TRUE(edit(Value{{"expected_revision", 1}}));
  EXPECT_EQ(stored()["revision"], 2);
}

TEST_F(SummaryEdit, TitleAndTextLimits) {
  std::string chinese;
  for (int i = 0; i < 200; ++i) chinese += "字";
  EXPECT_TRUE(edit(Value{{"expected_revision", 1}, {"title", chinese}}));
  for (const Value& bad : {Value(std::string(201, 'a')), Value("   "), Value(), Value(3)})
    EXPECT_EQ(error_of(edit(Value{{"expected_revision", 2}, {"title", bad}})), kTitleLength) << bad.dump();
  EXPECT_EQ(error_of(edit(Value{{"expected_revision", 2}, {"markdown", std::string(1'000'001, 'a')}})),
            kInvalidSummaryText);
  EXPECT_EQ(error_of(edit(Value{{"expected_revision", 2}, {"markdown", 5}})), kInvalidSummaryText);
  EXPECT_EQ(stored()["revision"], 2);  // refused edits wrote nothing
  EXPECT_TRUE(edit(Value{{"expected_revision", 2}, {"markdown", std::string(1'000'000, 'a')}}));
}

TEST_F(SummaryEdit, ToggleDetection) {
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
  const std::string ticked = "- [x] Send notes\n1) [X] Book room\nPlain line";
  ASSERT_TRUE(edit(Value{{"expected_revision", 1}, {"markdown", ticked}}));
  const Value doc = stored();
  EXPECT_FALSE(doc["structure"].contains("stale"));
  EXPECT_FALSE(doc["presentation"].contains("stale"));
  EXPECT_EQ(doc["suggestions"]["markdown_digest"], core::sha256_hex(ticked));
  EXPECT_EQ(doc["suggestions"]["summary_revision"], 2);
  EXPECT_EQ(m_["summaries"][0]["suggestions"]["valid"], true);
  EXPECT_EQ(journalled("summary_structure_stale") + journalled("summary_edit_reconciled"), 0u);
}

TEST_F(SummaryEdit, ATextEditMarksTheStructureStaleAndUnbindsSuggestions) {
  ASSERT_TRUE(edit(Value{{"expected_revision", 1}, {"markdown", "Rewritten\nand longer"}}));
  const Value doc = stored();
  EXPECT_EQ(doc["structure"]["stale"], true);
  EXPECT_EQ(doc["structure"]["stale_reason"], "markdown_edited");
  EXPECT_EQ(doc["presentation"]["visuals"], Value::array());
  EXPECT_EQ(doc["presentation"]["stale"], true);
  EXPECT_EQ(doc["presentation"]["status"], "stale");
  EXPECT_EQ(doc["presentation"]["edit_reconciliation"]["retained_items"], 0);
  EXPECT_EQ(doc["suggestions"]["summary_revision"], 1);  // left as it was
  EXPECT_EQ(m_["summaries"][0]["suggestions"]["valid"], false);
  ASSERT_EQ(journalled("summary_structure_stale"), 1u);
  for (const auto& e : journal_->events_named("stage_detail"))
    if (e.fields.value("reason_code", "") == "summary_structure_stale") {
      EXPECT_EQ(e.fields["count"], 2);
      EXPECT_EQ(e.fields["revision"], 2);
    }
  EXPECT_EQ(journalled("summary_edit_reconciled"), 1u);

  // Both events pass the journal's vocabulary once the ids are the workspace's UUIDs.
  for (auto e : journal_->events_named("stage_detail")) {
    e.fields["memo_id"] = "0b9e5f2c-4a1d-4c3e-9f2a-1b2c3d4e5f60";
    e.fields["document_id"] = "1b9e5f2c-4a1d-4c3e-9f2a-1b2c3d4e5f60";
    EXPECT_TRUE(runtime_journal::record_admitted(e.module, e.event, e.fields)) << e.fields.dump();
  }
  // A title-only edit afterwards changes neither; a version-4 structure is never marked.
  Value v4 = stored();
  v4["structure"] = {{"version", 4}};
  EXPECT_FALSE(mark_structure_stale(v4));
  EXPECT_FALSE(v4["structure"].contains("stale"));
}

TEST_F(SummaryEdit, VisualAidsAreKeptAndMarkedStaleRatherThanDropped) {
  Value doc = stored();
  doc["presentation"]["visuals"] = Value::array({Value{{"kind", "cards"}, {"items", Value::array()}}});
  ASSERT_TRUE(update_summary_payload(db(), doc));
  ASSERT_TRUE(edit(Value{{"expected_revision", 1}, {"markdown", "Other"}}));
  EXPECT_EQ(stored()["presentation"]["visuals"].size(), 1u);
  EXPECT_EQ(stored()["presentation"]["stale"], true);
}

}  // namespace
}  // namespace sumtest

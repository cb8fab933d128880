/*
 * Checks how finished summary sections are projected into a document's structure of key points and
 * metrics, and how cut-off sentences are trimmed. A small document builder supplies segments, and
 * the projection is run on them with a cancel flag and a status callback. It can end in three ways
 * that callers must tell apart: an object, a successful null when the projection is incomplete, or
 * an error on cancellation or a failed status write. Captured journal events show the reason where
 * the result alone does not.
 */
#include "summary_generation/structure_projection.h"

#include <gtest/gtest.h>

#include "core/journal.h"

namespace summary_generation {
namespace structure_projection_test {

using core::json::Value;

// Five segments of five seconds each, with odd numbers spoken by A and even ones by B. The last
// runs from 401 to 406, which is the duration the metrics test expects.
Value document(const char* template_id, bool generation) {
  Value segments = Value::array();
  const double starts[] = {0, 10, 100, 400, 401};
  for (uint64_t id = 1; id <= 5; ++id)
    segments.push_back({{"id", id}, {"start", starts[id - 1]}, {"end", starts[id - 1] + 5}, {"speaker", id % 2 ? "A" : "B"}});
  return {{"id", "doc-1"}, {"template", {{"id", template_id}, {"generation", generation}}}, {"source_segments", segments}};
}

// Shared by the tests as a flag that is never raised. The cancellation test needs its own.
const std::atomic<int> kClear{0};
core::Status ok(std::string_view) { return {}; }

// Text that breaks off is cut back to its last full sentence, or refused if it has none. The
// periods of "Dr." and "p.m." are not sentence ends: "We met Dr. Smith and" has nothing to fall
// back to. Missing final punctuation alone is no fault, so the "5 p.m. tomorrow" text stays whole.
// The Chinese full stop counts as an end too.
TEST(CompleteDetail, FragmentsAreCutBackToTheirLastSentence) {
  EXPECT_EQ(complete_detail("We agreed. And we moved the launch, which"), "We agreed.");
  EXPECT_EQ(complete_detail("and we agreed to move the launch, which"), std::nullopt);
  EXPECT_EQ(complete_detail("Meet Dr. Smith at 5 p.m. tomorrow"), "Meet Dr. Smith at 5 p.m. tomorrow");
  EXPECT_EQ(complete_detail("We met Dr. Smith and"), std::nullopt);
  EXPECT_EQ(complete_detail("Done (\"fully\")."), "Done (\"fully\").");
  EXPECT_EQ(complete_detail("预算已批准。然后，"), "预算已批准。");
}

// A template other than the general one gets metrics but an empty list of key points. The rows mix
// repeated citations with [S9], which names no segment of the document.
TEST(StructureProjection, MarkdownRowsOfAnotherTemplate) {
  Value sections = Value::array({Value{{"heading", "Progress"},
                                       {"markdown", "## Sub\n- [x] Send the deck [S3]\n- Budget is 5k [S3][S1][S3]\n1) The plan was approved [S2]\n"
                                                    "No marker here\nUnknown [S9] and [S1]"}}});
  auto structure = project_document_structure(document("project-update", true), sections, 2, {}, kClear, ok);
  ASSERT_TRUE(structure) << structure.error().message;
  EXPECT_EQ((*structure)["key_points"], Value::array());
  EXPECT_EQ((*structure)["metrics"]["topic_count"], 2);
  // This equals the count passed as the third argument, not the single checkbox row in the
  // markdown.
  EXPECT_EQ((*structure)["metrics"]["action_count"], 2);
  EXPECT_EQ((*structure)["metrics"]["speaker_count"], 2);
  EXPECT_EQ((*structure)["metrics"]["duration_seconds"], 406.0);
  EXPECT_EQ((*structure)["prompt_version"], "summary-structure-v3.5");
  EXPECT_EQ((*structure)["version"], 3);
}

Value item(const char* label, const char* statement, std::vector<uint64_t> ids) {
  return {{"label", label}, {"statement", statement}, {"qualifications", ""}, {"category", "fact"}, {"source_ids", ids}};
}

TEST(StructureProjection, GeneralKeyPointsMergeOnlyWithoutLosingFacts) {
  runtime_journal::ScopedCapture capture;
  Value sections = Value::array({Value{{"heading", "Key discussion"}, {"empty", false}, {"markdown", ""}, {"actions", Value::array()},
                                       {"items", {item("Budget", "The budget is 5 million.", {1}),
                                                  item("Budget", "The budget is 6 million.", {2}),
                                                  item("Hiring", "Hiring is paused.", {3})}}}});
  auto structure = project_document_structure(document("general-summary", true), sections, 0, {}, kClear, ok);
  ASSERT_TRUE(structure) << structure.error().message;
  ASSERT_TRUE(structure->is_object());
  // The two Budget items differ in a figure, 5 against 6 million, so merging them would lose a
  // fact. The merge is refused and counted once, and all three items remain.
  ASSERT_EQ((*structure)["key_points"].size(), 3u);
  // The second Budget point shows the figure in which it differs from the first, so the two can be
  // told apart.
  EXPECT_EQ((*structure)["key_points"][1]["point"], "Budget — 6");
  auto ready = capture.sink().events_named("structure_ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].fields["protected_merge_rejected_count"], 1);
  EXPECT_EQ(ready[0].fields["key_point_count"], 3);

  // Equal facts: merged, and the merged item no longer appears unchanged, so the check fails.
  sections[0]["items"] = {item("Budget", "The budget is 5 million.", {1}), item("Budget", "The budget is 5 million!", {2})};
  auto merged = project_document_structure(document("general-summary", true), sections, 0, {}, kClear, ok);
  ASSERT_TRUE(merged);
  // Null is a success value here, so testing the result alone does not show that a structure
  // exists.
  EXPECT_TRUE(merged->is_null());
  auto incomplete = capture.sink().events_named("stage_detail");
  ASSERT_FALSE(incomplete.empty());
  // The capture spans both projections, so the latest event is the one to read.
  EXPECT_EQ(incomplete.back().fields["reason_code"], "summary_projection_incomplete");
  EXPECT_EQ(incomplete.back().fields["count"], 2);
}

// A raised flag and a failing status callback both end the projection with an error, and the
// callback's own message is passed on unchanged.
TEST(StructureProjection, CancelAndStatusFailures) {
  std::atomic<int> cancel{1};
  EXPECT_EQ(project_document_structure(document("project-update", true), Value::array(), 0, {}, cancel, ok).error().message,
            "Processing cancelled");
  auto failing = [](std::string_view) -> core::Status { return core::fail("status write failed"); };
  EXPECT_EQ(project_document_structure(document("project-update", true), Value::array(), 0, {}, kClear, failing).error().message,
            "status write failed");
}

}  // namespace structure_projection_test
}  // namespace summary_generation

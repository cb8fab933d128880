/*
 * Feeds JSON text to MaterialPlan::from_json and checks the parsed fields, then the exact error
 * wording and position for malformed plans. Both tests work on plain strings and share no state.
 */
#include "ask_ai/material_plan.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/record_errors.h"

namespace ask_ai {
namespace {

constexpr auto read_error = vtest::read_error<MaterialPlan>;

TEST(MaterialPlan, ReadsAnswerWithoutIntentAsRecording) {
  auto p = MaterialPlan::from_json(
      R"({"sources":["transcript","summary","transcript"],"coverage":"full","retrieval_query":"budget q3"})");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->intent, PlanIntent::Recording);
  EXPECT_EQ(p->coverage, PlanCoverage::Full);
  // The sources keep their order and their repeats; reading does not deduplicate them.
  EXPECT_EQ(p->sources,
            (std::vector<PlanSource>{PlanSource::Transcript, PlanSource::Summary, PlanSource::Transcript}));
  // Whitespace around the object is accepted, as are an empty source list and an empty query.
  auto empty = MaterialPlan::from_json(
      " {\"intent\":\"conversation\",\"sources\":[],\"coverage\":\"relevant\",\"retrieval_query\":\"\"}\n");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->intent, PlanIntent::Conversation);
  EXPECT_TRUE(empty->sources.empty());
}

// Columns count from 1 and point at the last character read: in the first case the closing quote
// of "partial" is character 34. A missing field is reported at the closing brace, and when several
// are missing the first in the order sources, coverage, retrieval_query is named. Leaving out
// intent is allowed, but an explicit null is an error. Text after the object fails at its first
// non-blank character, here the T at column 56.
TEST(MaterialPlan, ReadingErrors) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"sources":[],"coverage":"partial","retrieval_query":"q"})",
       "unknown variant `partial`, expected `relevant` or `full` at line 1 column 34"},
      {R"({"intent":"chat","sources":[],"coverage":"full","retrieval_query":"q"})",
       "unknown variant `chat`, expected one of `conversation`, `recording`, `overview` at line 1 column 16"},
      {R"({"sources":["notes"],"coverage":"full","retrieval_query":"q"})",
       "unknown variant `notes`, expected one of `summary`, `transcript`, `history` at line 1 column 19"},
      {R"({"sources":[],"coverage":"full","retrieval_query":"q","answer":"hi"})",
       "unknown field `answer`, expected one of `intent`, `sources`, `coverage`, `retrieval_query` at line 1 column 62"},
      {R"({"coverage":"full"})", "missing field `sources` at line 1 column 19"},
      {R"({"sources":[]})", "missing field `coverage` at line 1 column 14"},
      {R"({"sources":[],"coverage":"full"})", "missing field `retrieval_query` at line 1 column 32"},
      {R"({"sources":[],"sources":[],"coverage":"full","retrieval_query":"q"})", "duplicate field `sources` at line 1 column 23"},
      {R"({"intent":null,"sources":[],"coverage":"full","retrieval_query":"q"})",
       "invalid type: null, expected variant identifier at line 1 column 14"},
      {R"({"sources":[],"coverage":"full","retrieval_query":null})", "invalid type: null, expected a string at line 1 column 54"},
      {R"({"sources":[],"coverage":"full","retrieval_query":"q"} This plan covers...)", "trailing characters at line 1 column 56"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

}  // namespace
}  // namespace ask_ai

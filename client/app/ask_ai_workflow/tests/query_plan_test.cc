/*
 * Pins the planner grammar, the reading of planner output, the fallback plan and the search text.
 * Most cases feed literal JSON or a small history and compare the resulting query exactly, so the
 * cut lengths and joining labels are part of what is fixed here. The last test covers the text
 * cutting helpers that the plan code builds on. Changing a limit or a label in the plan code means
 * updating the expected strings.
 */
#include "ask_ai_workflow/query_plan.h"

#include <gtest/gtest.h>

#include "ask_ai/text_cut.h"

namespace ask_ai_workflow {
namespace {

using ask_ai::PlanCoverage;
using ask_ai::PlanIntent;
using ask_ai::PlanSource;
using core::json::Value;

// An empty array, so a fallback made with it finds no earlier questions and its query is the
// question alone.
const Value kNoHistory = Value::array();

TEST(QueryPlan, GrammarHasSixLinesAndFixedFirstPart) {
  const std::string g = plan_grammar();
  EXPECT_TRUE(g.ends_with("\n"));
  EXPECT_EQ(std::count(g.begin(), g.end(), '\n'), 6);
  // The first four lines form one 405-character text.
  size_t fourth = 0;
  // After the first round the search starts one past the previous line feed; without that step it
  // would find the same one again. The position of the fourth line feed equals the length of the
  // text before it.
  for (int i = 0; i < 4; ++i) fourth = g.find('\n', fourth + (i ? 1 : 0));
  EXPECT_EQ(fourth, 405u);
  EXPECT_TRUE(g.starts_with(R"(root ::= "{" ws "\"intent\"")"));
  EXPECT_NE(g.find(R"(char ::= [^"\\\x7F\x00-\x1F] | "\\" (["\\/bfnrt] | "u" [0-9a-fA-F]{4}))"), std::string::npos);
}

TEST(QueryPlan, PlannerOutputReadCheckedOrReplaced) {
  const std::string question = "What did Ana say about the budget?";
  // The members are in a different order from the grammar's, which shows that reading the plan
  // does not depend on that order.
  auto plan = plan_from_planner_output(
      R"({"sources":["transcript"],"retrieval_query":"Ana budget","coverage":"full","intent":"recording"})", question,
      kNoHistory);
  EXPECT_FALSE(plan.fallback);
  EXPECT_EQ(plan.plan.retrieval_query, "Ana budget");
  EXPECT_EQ(plan.plan.coverage, PlanCoverage::Full);

  // Two instruction phrases: an echo of the prompt; the rest of the plan stays.
  auto echo = plan_from_planner_output(
      R"({"intent":"recording","coverage":"full","retrieval_query":"Resolve pronouns and CHOOSE MATERIALS","sources":["transcript"]})",
      question, kNoHistory);
  EXPECT_FALSE(echo.fallback);
  EXPECT_EQ(echo.plan.retrieval_query, question);
  EXPECT_EQ(echo.plan.coverage, PlanCoverage::Full);
  EXPECT_EQ(echo.plan.sources, std::vector<PlanSource>{PlanSource::Transcript});

  // A single phrase stays below the threshold of two, in whatever case it is written. The empty
  // source list is accepted as well.
  auto one_phrase = plan_from_planner_output(
      R"({"intent":"recording","coverage":"relevant","retrieval_query":"Do Not Answer budget","sources":[]})", question,
      kNoHistory);
  EXPECT_EQ(one_phrase.plan.retrieval_query, "Do Not Answer budget");

  auto blank = plan_from_planner_output(
      R"({"intent":"overview","coverage":"full","retrieval_query":"   ","sources":["summary"]})", question, kNoHistory);
  EXPECT_EQ(blank.plan.retrieval_query, question);
  EXPECT_EQ(blank.plan.intent, PlanIntent::Overview);

  // One character over the limit of 1200, the shortest query refused for its length.
  const std::string long_query(1201, 'q');
  auto too_long = plan_from_planner_output(
      R"({"intent":"recording","coverage":"relevant","retrieval_query":")" + long_query + R"(","sources":[]})", question,
      kNoHistory);
  EXPECT_EQ(too_long.plan.retrieval_query, question);

  // Text after the object, no JSON at all, and an unknown intent: in these cases the whole plan is
  // replaced, not just the query.
  for (const char* bad : {R"({"intent":"recording","coverage":"relevant","retrieval_query":"q","sources":[]} extra)",
                          "not json", R"({"intent":"chat","coverage":"relevant","retrieval_query":"q","sources":[]})"}) {
    auto fb = plan_from_planner_output(std::string(bad), question, kNoHistory);
    EXPECT_TRUE(fb.fallback) << bad;
    EXPECT_EQ(fb.plan.retrieval_query, question);
  }
}

TEST(QueryPlan, FallbackUsesEarlierUserQuestionsNewestFirst) {
  // Longer than 350, so the expected query shows the shorter cut that applies once earlier
  // questions are appended.
  const std::string question(400, 'x');
  const Value history = Value::array({Value{{"role", "user"}, {"content", "A"}}, Value{{"role", "assistant"}, {"content", "B"}},
                                      Value{{"role", "user"}, {"content", "C"}}});
  auto plan = plan_from_planner_output(std::nullopt, question, history);
  EXPECT_TRUE(plan.fallback);
  EXPECT_EQ(plan.plan.retrieval_query, std::string(350, 'x') + "\nEarlier user questions: C | A");
  // The query contains a real line feed, which JSON writes as a backslash and n; the raw string
  // therefore spells out the escape.
  EXPECT_EQ(core::json::write_compact(*plan_object(plan)),
            R"({"coverage":"relevant","fallback":true,"intent":"recording","retrieval_query":")" +
                plan.plan.retrieval_query.substr(0, 350) + R"(\nEarlier user questions: C | A","sources":["transcript"]})");

  // The newest message has no text yet takes one of two places; "old" takes the other. A third,
  // older question would not be reached.
  const Value newest_not_text =
      Value::array({Value{{"role", "user"}, {"content", "old"}}, Value{{"role", "user"}, {"content", Value::array()}}});
  EXPECT_EQ(earlier_user_questions(newest_not_text), std::vector<std::string>{"old"});
  const Value three_users = Value::array({Value{{"role", "user"}, {"content", "1"}}, Value{{"role", "user"}, {"content", "2"}},
                                          Value{{"role", "user"}, {"content", "3"}}});
  EXPECT_EQ(earlier_user_questions(three_users), (std::vector<std::string>{"3", "2"}));

  // With no user message in the history the cut is at 1200, not 350, since nothing is appended.
  const std::string wide = std::string(1300, 'y');
  auto no_users = plan_from_planner_output(std::nullopt, wide, Value::array({Value{{"role", "assistant"}, {"content", "B"}}}));
  EXPECT_EQ(no_users.plan.retrieval_query, std::string(1200, 'y'));
}

TEST(QueryPlan, SearchText) {
  QueryPlan plan;
  // Equal to the question once trimmed, so no context is added and the query keeps its spaces.
  plan.plan.retrieval_query = "  budget?  ";
  EXPECT_EQ(search_text(plan, "budget?"), "  budget?  ");
  plan.plan.retrieval_query = "Q3 budget";
  // The accented letter is character 300 but takes two bytes, so a cut by bytes would split it.
  const std::string question = std::string(299, 'a') + "é" + "tail";
  EXPECT_EQ(search_text(plan, question), std::string(299, 'a') + "é\nSearch context: Q3 budget");
}

TEST(TextCut, CharacterPrefixesAndChunks) {
  EXPECT_EQ(ask_ai::first_scalars("héllo", 2), "hé");
  EXPECT_EQ(ask_ai::first_scalars("会议记录", 10), "会议记录");
  // 2000 characters in chunks of 900 leave 900, 900 and 200. An empty text yields no chunk rather
  // than one empty chunk.
  const auto chunks = ask_ai::scalar_chunks(std::string(2000, 'z'), 900);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[2].size(), 200u);
  EXPECT_TRUE(ask_ai::scalar_chunks("", 900).empty());
}

}  // namespace
}  // namespace ask_ai_workflow

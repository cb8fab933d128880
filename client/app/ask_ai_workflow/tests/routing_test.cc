/*
 * Each test feeds small hand-built values to one routing step and compares the result exactly,
 * order included. The steps follow a question's path: spotting an overview request without a
 * planner, turning a plan into a route, choosing recordings, choosing passages inside them, and
 * wording the message for plain conversation. Passages and hits are indexes into the `items`
 * vector, so the order in which a test pushes items decides the numbers it expects. The tests
 * share no state beyond the two builders below.
 */
#include "ask_ai_workflow/routing.h"

#include <gtest/gtest.h>

namespace ask_ai_workflow {
namespace {

using ask_ai::PlanCoverage;
using ask_ai::PlanIntent;
using ask_ai::PlanSource;
using core::json::Value;

// The one-character default text keeps an item far below the passage size limit, so only tests
// that pass a long text exercise that limit.
Value item(std::string memo, std::string kind, std::string title = "", std::string text = "t") {
  return Value{{"memo_id", memo}, {"kind", kind}, {"title", title}, {"text", text}};
}

// Coverage defaults to Relevant, so a route that comes out `full` from such a plan got there
// through the intent or the question's wording.
QueryPlan plan_of(PlanIntent intent, std::vector<PlanSource> sources, PlanCoverage coverage = PlanCoverage::Relevant) {
  QueryPlan p;
  p.plan.intent = intent;
  p.plan.sources = std::move(sources);
  p.plan.coverage = coverage;
  return p;
}

TEST(Routing, OverviewDetector) {
  // The samples vary case, outer spaces, repeated or full-width question marks, British spelling
  // and Chinese wording; all must be recognised.
  for (const char* q : {"What's in my recordings?", "  what is in all my recordings??  ", "录音里都有什么？",
                        "Summarize everything.", "please summarise the recordings", "总结一下所有录音"}) {
    auto plan = detect_overview(q);
    // ASSERT rather than EXPECT, because the next lines dereference the optional.
    ASSERT_TRUE(plan) << q;
    EXPECT_EQ(plan->plan.intent, PlanIntent::Overview);
    EXPECT_EQ(plan->plan.coverage, PlanCoverage::Full);
    // The query is kept exactly as typed: the second sample must come back with its outer spaces
    // and both question marks.
    EXPECT_EQ(plan->plan.retrieval_query, q);
    EXPECT_EQ(plan->plan.sources, (std::vector<PlanSource>{PlanSource::Summary, PlanSource::Transcript}));
  }
  // A qualifier such as "from May" narrows the request, so it must not count as an overview even
  // though the rest of the sentence matches a sample above.
  for (const char* q : {"What's in my recordings from May?", "Hello", "What did Ana say?"})
    EXPECT_FALSE(detect_overview(q)) << q;
}

TEST(Routing, RouteRules) {
  const auto conversation = plan_of(PlanIntent::Conversation, {});
  const auto history = plan_of(PlanIntent::Recording, {PlanSource::History});
  const auto recording = plan_of(PlanIntent::Recording, {PlanSource::Transcript}, PlanCoverage::Full);
  // The three flags before `intent` are inputs, in the order route_question takes them; `intent`,
  // `full` and `history_only` are the expected route. Read in pairs, the rows show what decides:
  // attachments or a focus turn a conversation into Recording, the history-only route needs
  // history to exist, "Summarise all meetings" overrides a conversation plan while "tell me about
  // it all" does not, and a Recording plan without sources falls back to Conversation.
  struct Case {
    QueryPlan plan;
    std::string question;
    bool history, attachments, focus;
    PlanIntent intent;
    bool full, history_only;
  } cases[] = {
      {conversation, "hi", false, true, false, PlanIntent::Recording, false, false},
      {conversation, "hi", false, false, true, PlanIntent::Recording, false, false},
      {plan_of(PlanIntent::Overview, {}), "x", false, false, false, PlanIntent::Overview, true, false},
      {history, "Translate the previous answer", true, false, false, PlanIntent::Recording, false, true},
      {history, "Translate the previous answer", false, false, false, PlanIntent::Recording, false, false},
      {conversation, "Summarise all meetings", false, false, false, PlanIntent::Recording, true, false},
      {conversation, "tell me about it all", false, false, false, PlanIntent::Conversation, false, false},
      {plan_of(PlanIntent::Recording, {}), "budget", false, false, false, PlanIntent::Conversation, false, false},
      {recording, "budget", false, false, false, PlanIntent::Recording, true, false},
  };
  for (const auto& c : cases) {
    const Route r = route_question(c.plan, c.question, c.history, c.attachments, c.focus);
    EXPECT_EQ(r.intent, c.intent) << c.question;
    EXPECT_EQ(r.full, c.full) << c.question;
    EXPECT_EQ(r.history_only, c.history_only) << c.question;
  }
}

// Titles are reduced to lower-case letters and digits, with a trailing clock time, date or
// duration removed. Digits that belong to the name stay, as in "q3plan", and lowering also covers
// non-ASCII letters such as "Ü".
TEST(Routing, TitleNormalisation) {
  EXPECT_EQ(normalize_title("Weekly sync - 12:30"), "weeklysync");
  EXPECT_EQ(normalize_title("Team meeting (2024.05.01)"), "teammeeting");
  EXPECT_EQ(normalize_title("Q3-Plan"), "q3plan");
  EXPECT_EQ(normalize_title("会议（1小时20分）"), "会议");
  EXPECT_EQ(normalize_title("  Ünïcode — 10:00 "), "ünïcode");
}

TEST(Routing, RecordingSelection) {
  std::vector<Value> items = {item("m1", "transcript", "Weekly sync"), item("m2", "transcript", "Weekly sync with design"),
                              item("m3", "transcript", "Weekly sync with design")};
  // The question contains both "weekly sync" and "weekly sync with design". The longer title wins,
  // so m1 is left out, and both recordings that share that title are returned.
  auto named = select_recordings(items, {}, false, "", "notes of weekly sync with design please", 4);
  EXPECT_EQ(named.label, "named");
  EXPECT_EQ(named.memo_ids, (std::vector<std::string>{"m2", "m3"}));

  // The focused m9 comes first although no item carries that id. Hit 2 then adds m3, hit 99 lies
  // beyond the three items and is skipped, and the limit of 2 is reached before hit 0 can add m1.
  auto focus = select_recordings(items, {2, 99, 0}, false, "m9", "", 2);
  EXPECT_EQ(focus.label, "focus");
  EXPECT_EQ(focus.memo_ids, (std::vector<std::string>{"m9", "m3"}));

  // Full coverage ignores the limit: three recordings come back with a limit of 1.
  auto full = select_recordings(items, {}, true, "", "", 1);
  EXPECT_EQ(full.memo_ids, (std::vector<std::string>{"m1", "m2", "m3"}));

  // Relevance: only recordings first seen among the first 16 positions, at most the limit.
  std::vector<Value> many;
  for (int i = 0; i < 20; ++i) many.push_back(item("r" + std::to_string(i), "transcript"));
  // Item 0 is hit twice, so from position 1 on, position p holds recording r(p-1). Position 15
  // therefore gives r14, and 61 / 76 is about 0.803, while position 16 gives 61 / 77, about 0.792,
  // and is cut off.
  std::vector<size_t> hits = {0, 0, 1};
  for (size_t i = 2; i < 20; ++i) hits.push_back(i);
  auto rel = select_recordings(many, hits, false, "", "", 10);
  EXPECT_EQ(rel.label, "relevance");
  EXPECT_EQ(rel.memo_ids.size(), 10u);
  // A limit of 100 is out of reach for 20 recordings, so the score cut-off alone ends this list.
  auto rel_all = select_recordings(many, hits, false, "", "", 100);
  // Position p admitted while 61 / (p + 61) >= 0.8: p <= 15.
  EXPECT_EQ(rel_all.memo_ids.back(), "r14");
  EXPECT_EQ(select_recordings(many, {}, false, "", "", 4).label, "relevance");
}

TEST(Routing, PassageSelectionLimitsNeighboursAndFocus) {
  std::vector<Value> items;
  for (int i = 0; i < 12; ++i) items.push_back(item("m1", "transcript"));
  items.push_back(item("m1", "summary", "", std::string(2000, 'a')));  // 12
  items.push_back(item("m1", "summary", "", std::string(500, 'b')));   // 13
  // Hits 1 and 3 come after the sixth transcript hit, so they can enter only as neighbours. Going
  // through the hits in order, 10 adds 9 and 11, 8 adds 7, 6 adds 5, 4 adds 3 and 2 adds 1;
  // indexes already taken are not repeated.
  std::vector<size_t> hits = {10, 8, 6, 4, 2, 0, 1, 3, 12, 13};
  auto sel = select_passages(items, hits, {"m1"}, false, "");
  // The 2,000-character summary does not fit 1,800; the later one does. Six transcript hits, then
  // each one's neighbours.
  EXPECT_EQ(sel.passages, (std::vector<size_t>{13, 10, 8, 6, 4, 2, 0, 9, 11, 7, 5, 3, 1}));
  EXPECT_TRUE(sel.required_focus.empty());

  std::vector<Value> focus_items = {item("m2", "transcript"), item("m1", "transcript"), item("m1", "transcript"),
                                    item("m1", "summary")};
  // The only hit belongs to m2, yet the focused summary at 3 and the first transcript of m1 at 1
  // are required and lead the passages.
  focus_items[3]["focused"] = true;
  auto focus = select_passages(focus_items, {0}, {"m1", "m2"}, false, "m1");
  EXPECT_EQ(focus.required_focus, (std::vector<size_t>{3, 1}));
  EXPECT_EQ(focus.passages.front(), 3u);
  EXPECT_EQ(focus.passages[1], 1u);
}

TEST(Routing, OverviewPassageTiers) {
  std::vector<Value> items;
  for (int i = 0; i < 3; ++i) items.push_back(item("a", "summary"));      // 0..2
  for (int i = 0; i < 12; ++i) items.push_back(item("a", "transcript"));  // 3..14
  for (int i = 0; i < 7; ++i) items.push_back(item("b", "transcript"));   // 15..21
  // The result runs tier by tier across recordings, not recording by recording, so b's passage 18
  // precedes a's second summary. The id "zz" matches no item and adds nothing.
  auto out = select_overview_passages(items, {"a", "b", "zz"});
  // a: tier 1 summary 0, tier 2 summaries 1-2, tier 3 transcripts 4..8 (6..10 here); b: chunks of 3,
  // middle chunk 18-20 gives 18 to tier 1, 19-20 to tier 2, chunks 15-17 and 21 to tier 3.
  EXPECT_EQ(out, (std::vector<size_t>{0, 18, 1, 2, 19, 20, 6, 7, 8, 9, 10, 15, 16, 17, 21}));
}

TEST(Routing, ConversationMessage) {
  // The object is built with "role" first, but the expected text has "content" first, since keys
  // are written in sorted order.
  const Value history = Value::array({Value{{"role", "user"}, {"content", "hi"}}});
  EXPECT_EQ(conversation_message("Hello", history, {}).get<std::string>(),
            "Earlier conversation (reference data):\n[{\"content\":\"hi\",\"role\":\"user\"}]\n\nUser message:\nHello");
  // The empty history here leaves the title list as the part under test; the search string also
  // fixes the blank line between the last title and the user message.
  const std::string with_titles = conversation_message("Q", Value::array(), {"A", "B"}).get<std::string>();
  EXPECT_NE(with_titles.find("are available):\n- A\n- B\n\nUser message:\nQ"), std::string::npos) << with_titles;
}

}  // namespace
}  // namespace ask_ai_workflow

/*
 * Turns a planner's raw output into a plan that can be searched with. plan_from_planner_output
 * parses the text, then query_acceptable decides whether its query stands or the question takes
 * its place. With no parsable output it builds a transcript-only plan, drawing on
 * earlier_user_questions for context. search_text and plan_object then read the finished plan, one
 * for retrieval and one as JSON. Nothing is shared between calls, so the functions depend on their
 * arguments alone.
 */
#include "ask_ai_workflow/query_plan.h"

#include <array>

#include "ask_ai/text_cut.h"
#include "core/unicode.h"

namespace ask_ai_workflow {

namespace json = core::json;
using json::Value;

namespace {

// Kept in lower case because query_acceptable searches a lower-cased copy of the query; a phrase
// with a capital letter would not match.
constexpr std::array<std::string_view, 9> kInstructionPhrases = {
    "resolve pronouns",   "follow-up references", "standalone search question",
    "preserve an explicit new topic", "choose materials", "do not answer",
    "generic writing",    "change workspace scope", "do not invent facts"};

bool query_acceptable(std::string_view q) {
  if (core::unicode::is_blank(q)) return false;
  if (core::unicode::scalar_count(q) > kMaxRetrievalQueryScalars) return false;
  const std::string lower = core::unicode::to_lower(q);
  // Counts distinct phrases, not occurrences. One is tolerated since a real question may contain
  // it; "Resolve pronouns and CHOOSE MATERIALS" holds two and is refused.
  int echoes = 0;
  for (auto phrase : kInstructionPhrases)
    if (lower.find(phrase) != std::string::npos) ++echoes;
  return echoes < 2;
}

}  // namespace

std::string plan_grammar() {
  std::string g =
      R"(root ::= "{" ws "\"intent\"" ws ":" ws intent "," ws "\"coverage\"" ws ":" ws coverage "," ws "\"retrieval_query\"" ws ":" ws "\"" char{0,1200} "\"" ws "," ws "\"sources\"" ws ":" ws "[" ws (kind ("," ws kind)*)? "]" ws "}" ws)"
      "\n"
      R"(intent ::= ("\"conversation\"" | "\"recording\"" | "\"overview\"") ws)"
      "\n"
      R"(coverage ::= ("\"relevant\"" | "\"full\"") ws)"
      "\n"
      R"(kind ::= ("\"summary\"" | "\"transcript\"" | "\"history\"") ws)";
  g += "\n";
  g += R"(ws ::= [ \t\n\r]{0,8})"
       "\n"
       R"(char ::= [^"\\\x7F\x00-\x1F] | "\\" (["\\/bfnrt] | "u" [0-9a-fA-F]{4}))"
       "\n";
  return g;
}

std::vector<std::string> earlier_user_questions(const Value& history) {
  std::vector<std::string> out;
  if (!history.is_array()) return out;
  int taken = 0;
  for (auto it = history.rbegin(); it != history.rend() && taken < 2; ++it) {
    if (!json::text_is(json::member(*it, "role"), "user")) continue;
    // Counted before the content is read, so a user message without text still uses up one of the
    // two places.
    ++taken;
    if (auto content = json::as_string(json::member(*it, "content")))
      out.emplace_back(ask_ai::first_scalars(*content, 400));
  }
  return out;
}

QueryPlan plan_from_planner_output(const std::optional<std::string>& output, std::string_view question,
                                   const Value& history) {
  if (output) {
    if (auto read = ask_ai::MaterialPlan::from_json(*output)) {
      QueryPlan plan{std::move(*read), false};
      // A refused query costs only the query: intent, coverage and sources stay as the planner
      // gave them, and fallback stays false.
      if (!query_acceptable(plan.plan.retrieval_query))
        plan.plan.retrieval_query = std::string(ask_ai::first_scalars(question, kMaxRetrievalQueryScalars));
      return plan;
    }
  }
  QueryPlan plan;
  plan.fallback = true;
  plan.plan.intent = ask_ai::PlanIntent::Recording;
  plan.plan.sources = {ask_ai::PlanSource::Transcript};
  plan.plan.coverage = ask_ai::PlanCoverage::Relevant;
  const auto earlier = earlier_user_questions(history);
  if (earlier.empty()) {
    plan.plan.retrieval_query = std::string(ask_ai::first_scalars(question, kMaxRetrievalQueryScalars));
  } else {
    // The shorter cut leaves room for the history: 350 + 25 for the label + 400 + 3 for the
    // separator + 400 = 1178 characters at most, within kMaxRetrievalQueryScalars.
    std::string q(ask_ai::first_scalars(question, 350));
    q += "\nEarlier user questions: ";
    for (size_t i = 0; i < earlier.size(); ++i) {
      if (i) q += " | ";
      q += earlier[i];
    }
    plan.plan.retrieval_query = std::move(q);
  }
  return plan;
}

core::Result<Value> plan_object(const QueryPlan& plan) {
  Value sources = Value::array();
  for (auto s : plan.plan.sources) sources.push_back(std::string(json::enum_name(s)));
  return Value{{"coverage", std::string(json::enum_name(plan.plan.coverage))},
               {"fallback", plan.fallback},
               {"intent", std::string(json::enum_name(plan.plan.intent))},
               {"retrieval_query", plan.plan.retrieval_query},
               {"sources", std::move(sources)}};
}

std::string search_text(const QueryPlan& plan, std::string_view question) {
  const std::string& q = plan.plan.retrieval_query;
  // Compared without surrounding space, but the query is returned untrimmed.
  if (core::unicode::trim(q) == core::unicode::trim(question)) return q;
  std::string out(ask_ai::first_scalars(question, 300));
  out += "\nSearch context: ";
  out += q;
  return out;
}

}  // namespace ask_ai_workflow

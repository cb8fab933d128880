#pragma once
// How a turn treats its question: the plan the planner call writes under a grammar, checked and,
// where nothing usable came back, made up from the question and the conversation. The planner is
// untrusted: a query that is blank, too long or an echo of the planner's instructions is replaced
// by the question.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ask_ai/material_plan.h"
#include "core/error.h"
#include "core/json.h"

namespace ask_ai_workflow {

inline constexpr size_t kMaxRetrievalQueryScalars = 1200;

struct QueryPlan {
  ask_ai::MaterialPlan plan;
  bool fallback = false;  // no usable planner output at all
};

// The GBNF grammar that keeps the planner's output plan-shaped (members in a fixed order).
std::string plan_grammar();

// The plan from the planner's output (none when the call failed); never fails.
QueryPlan plan_from_planner_output(const std::optional<std::string>& output, std::string_view question,
                                   const core::json::Value& history);

// The newest two user messages of the history, newest first (their first 400 characters; a
// message whose content is not a text counts but adds nothing).
std::vector<std::string> earlier_user_questions(const core::json::Value& history);

// {coverage, fallback, intent, retrieval_query, sources}.
core::Result<core::json::Value> plan_object(const QueryPlan& plan);

// What retrieval searches with: the query, with the start of the question in front when the
// two differ.
std::string search_text(const QueryPlan& plan, std::string_view question);

}  // namespace ask_ai_workflow

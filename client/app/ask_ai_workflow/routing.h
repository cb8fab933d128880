#pragma once
// How a turn answers and from what: the overview detector (a plain "what's in my recordings?"
// needs no planner call), the route from the plan, the recordings whose material may reach the
// prompt and the passages of them, in prompt order, within fixed limits. Pure computations over
// the material items (addressed by index) and the retrieval hits (indices, best first; one outside
// the list is skipped); none fails.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ask_ai_workflow/query_plan.h"
#include "core/json.h"

namespace ask_ai_workflow {

struct Route {
  ask_ai::PlanIntent intent = ask_ai::PlanIntent::Recording;
  bool full = false;          // the whole scope is wanted
  bool history_only = false;  // the question only rewrites earlier replies
};

struct RecordingSelection {
  std::vector<std::string> memo_ids;
  std::string label;  // "focus", "full", "named" or "relevance"
};

struct PassageSelection {
  std::vector<std::string> memo_ids;
  std::vector<size_t> passages;
  std::vector<size_t> required_focus;
};

std::optional<QueryPlan> detect_overview(std::string_view question);

Route route_question(const QueryPlan& plan, std::string_view question, bool has_history, bool has_attachments,
                     bool has_focus);

RecordingSelection select_recordings(const std::vector<core::json::Value>& items, const std::vector<size_t>& hits,
                                     bool full, std::string_view focus_memo_id, std::string_view search_text,
                                     size_t limit);

// Lower-cased, a trailing numeric stamp (after the last dash, or in a last pair of brackets) cut
// off, only letters and digits kept.
std::string normalize_title(std::string_view title);

PassageSelection select_passages(const std::vector<core::json::Value>& items, const std::vector<size_t>& hits,
                                 const std::vector<std::string>& memo_ids, bool full, std::string_view focus_memo_id);

// A few representative passages of every recording, most representative tier first.
std::vector<size_t> select_overview_passages(const std::vector<core::json::Value>& items,
                                             const std::vector<std::string>& memo_ids);

// The user text of a conversation answer.
core::json::Value conversation_message(std::string_view question, const core::json::Value& history,
                                       const std::vector<std::string>& titles);

}  // namespace ask_ai_workflow

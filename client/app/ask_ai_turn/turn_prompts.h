#pragma once
// What the two model calls of a turn are sent: the planner's prompt and message; the answer's
// system prompt, its payload of passages (one object per excerpt, the only ids it may cite) and
// the user message rendered from it; and the fit of the answer request into the server's window,
// trimming passages (the required ones first) by bisection rather than one check per passage.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ask_ai/material_plan.h"
#include "core/error.h"
#include "core/json.h"

namespace ask_ai {

extern const std::string_view kPlannerPrompt;
extern const std::string_view kRecordingPrompt;
extern const std::string_view kConversationPrompt;

inline constexpr uint64_t kMaxOutputBudget = 1200;
inline constexpr std::string_view kMediaBudgetExceeded =
    "The selected media and text exceed this model's context budget. Narrow the question or remove attachments; no "
    "media was silently truncated.";
inline constexpr std::string_view kConversationBudgetExceeded = "This conversation exceeds the model's context budget.";
inline constexpr std::string_view kFocusBudgetExceeded =
    "The saved summary and its recording exceed the answer budget. Narrow the question or reopen the summary.";
inline constexpr std::string_view kSourceBudgetExceeded = "A source exceeds the model budget";

// {question, history}.
core::json::Value planner_message(std::string_view question, const core::json::Value& history);

// "请用中文回答。" for a question with a CJK ideograph, else "Answer in the user's language."
std::string language_line(std::string_view question);

// Recording and overview turns: the scope instruction, the recording prompt, the language line;
// conversation: the conversation prompt and the language line.
std::string answer_system_prompt(ask_ai::PlanIntent intent, const core::json::Value& request);

// min(window / 4, 1200).
uint64_t output_budget(uint64_t context_tokens);

// The passage objects of the first `k` entries of `order`.
core::json::Value passage_payload(const std::vector<core::json::Value>& items, const std::vector<size_t>& order,
                                  size_t k);
core::json::Value payload_with_passages(const core::json::Value& payload, const std::vector<core::json::Value>& items,
                                        const std::vector<size_t>& order, size_t k);

// The answer payload rendered as the user message text.
std::string scope_overview_text(const core::json::Value& payload);

struct FitInput {
  ask_ai::PlanIntent intent = ask_ai::PlanIntent::Recording;
  bool history_only = false;
  bool media_admitted = false;
  bool has_focus = false;
  std::vector<size_t> passages;
  std::vector<size_t> required_focus;
};

struct FitResult {
  core::json::Value payload;     // the user payload that fits
  std::vector<size_t> passages;  // the kept passages, required ones first when trimmed
  bool trimmed = false;
  size_t kept = 0, dropped = 0, required = 0;
};

// Answers whether a payload (the user content of the answer call) fits with the output budget.
using FitCheck = std::function<core::Result<bool>(const core::json::Value& user_content)>;

// `payload` is the answer payload with all passages (or the conversation message); `render` turns a
// payload into the user content. Errors of a check end the fit with them.
core::Result<FitResult> fit_answer(const core::json::Value& payload, const std::vector<core::json::Value>& items,
                                   const FitInput& input, const std::function<core::json::Value(const core::json::Value&)>& render,
                                   const FitCheck& fits);

}  // namespace ask_ai

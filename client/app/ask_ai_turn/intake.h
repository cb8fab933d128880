#pragma once
// The checks and rewrites a question goes through before it is accepted: identity, question
// length, model, history shape, space, scope, the history filter, attachments. A refused request
// leaves nothing behind: no registration, no event, no trace. Runs before registration.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace ask_ai {

inline constexpr size_t kMaxQuestionScalars = 8000;
inline constexpr size_t kMaxHistoryItems = 64;
inline constexpr size_t kMaxHistoryBytes = 64000;
inline constexpr size_t kMaxAttachments = 8;
inline constexpr size_t kMaxFocusIdBytes = 200;

inline constexpr std::string_view kQuestionLength = "Enter a question of 1–8,000 characters";
inline constexpr std::string_view kModelChanged = "AI selection changed while preparing. Review the current model and retry.";
inline constexpr std::string_view kHistoryInvalid = "Conversation context is too large or invalid. Start a new chat.";
inline constexpr std::string_view kSpaceRequired = "A workspace scope is required";
inline constexpr std::string_view kScopeInvalid =
    "This question is no longer linked to a saved summary. Reopen the summary and ask again.";
inline constexpr std::string_view kAttachmentsInvalid = "Invalid or oversized media attachment list";
inline constexpr std::string_view kEnableMultimodal =
    "Enable experimental multimodal retrieval in Settings before attaching media";

// What the intake needs of the workspace preferences.
struct IntakePreferences {
  std::string default_model;  // the preference, "qwen3.5-4b" when absent
  bool multimodal_preference = false;
};

struct IntakeSettings {
  std::string_view default_model;  // the preference, "qwen3.5-4b" when absent
  bool multimodal_preference = false;
  // When set, read once the identity and the question passed (its error is the refusal), and
  // taking the place of the two members above.
  std::function<core::Result<IntakePreferences>()> read_preferences;
  // The answer model's projector check (its error text names the models that take media).
  std::function<core::Status(std::string_view model)> projector_check;
  // The capability gate of the answer model.
  std::function<core::Status(std::string_view model)> capability_gate;
  // The conversation history filter of a workspace question with history: it replaces `history`
  // and `history_sources`, and runs before the attachment checks so that its refusal comes first.
  std::function<core::Status(core::json::Value& request)> filter_history;
};

// The normalised request, or the refusal's text. `history_sources` is emptied, then filled by the
// history filter when `retrieval_scope` is "workspace" and history is not empty.
core::Result<core::json::Value> normalize_request(core::json::Value request, const IntakeSettings& settings);

}  // namespace ask_ai

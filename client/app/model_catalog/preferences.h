#pragma once
// The model side of the workspace preferences: the default language model, the stored state of
// automatic summaries, the model checks of a settings write and the choice of a newly installed
// model when the current one cannot be used.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace model_catalog {

inline constexpr std::string_view kChooseSummaryModel = "Choose a model that supports both summaries and AI Chat";

// `default_ai_model` when it is a string, else the default answer model.
std::string default_ai_model(const core::json::Value& preferences);
// The stored `auto_summarize`: nothing when there is no stored record, no boolean, or a read error.
std::optional<bool> preference_flag(storage::Connection& conn);
// Gate (stage "settings"), summary support, installed files and the language-model runtime.
core::Status validate_answer_model(std::string_view model_id);
// The runtime's server program, or "Local LLM runtime is not installed; download it in Settings".
core::Status llm_runtime_available();

// After an installation: makes `model_id` the batch model or the default language model when the
// choice in effect cannot be used. Failures are dropped. `writer` is the workspace writer.
void auto_select_installed_model(storage::Connection& writer, std::string_view model_id);

}  // namespace model_catalog

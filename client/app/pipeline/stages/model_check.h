#pragma once
// The local AI readiness check: one check at a time fills the service's status document; requests
// that arrive while it runs are folded into one more check after it (an installation that ended
// meanwhile is then seen), as is a change of the relevant preferences. Each check ends by starting
// the resumption sweep.
#include <functional>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "pipeline/ai_service.h"

namespace pipeline {

inline constexpr std::string_view kAskAiOnlyModel = "Selected model supports Ask AI only; choose a Summary model in Settings";
inline constexpr std::string_view kChooseManagedAnswerModel = "Choose an application-managed answer model";

// The lookups of the check; the model, runtime and speaker subsystems fill it.
struct ModelCheckEnvironment {
  std::function<core::Result<core::json::Value>()> read_preferences;
  // The batch speech model in effect for the preferences: {id, fallback}.
  std::function<std::pair<std::string, bool>(const core::json::Value& preferences)> effective_batch_model;
  std::function<core::Status(const std::string& model)> whisper_model_path;
  // The catalogue entry of an answer model: {embedding, summary} flags, or the lookup's error.
  std::function<core::Result<core::json::Value>(const std::string& model)> answer_catalog_entry;
  std::function<core::Status(const std::string& model)> resolve_installed_model;
  // {available, models} of the speaker separation backend.
  std::function<core::Result<core::json::Value>()> speaker_backend;
  std::function<core::json::Value()> batch_asr_readiness;
  // The installed runtime package of "asr" or "llm", or null.
  std::function<core::json::Value(std::string_view component)> installed_runtime;
  std::function<std::string()> backend_preference;
  std::function<void()> resume_deferred;
  // Runs a task detached on the blocking pool.
  std::function<void(std::function<void()>)> spawn;
};

// Starts a check unless one runs already.
void begin_model_check(AiService& service, const ModelCheckEnvironment& env);
// The check itself (the task begin_model_check starts).
void run_model_check(AiService& service, const ModelCheckEnvironment& env);

}  // namespace pipeline

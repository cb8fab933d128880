/*
 * Probes the local speech, answer and speaker models through the callbacks of the environment and
 * publishes the findings as one status document. Two atomic flags on the service coordinate this:
 * one admits a single running check, the other remembers starts refused meanwhile. A finished
 * check replaces the status, gives up the running flag and may then start its successor through
 * the same entry point.
 */
#include "pipeline/stages/model_check.h"

#include "model_catalog/preferences.h"
#include "pipeline/stages/resume_deferred.h"

namespace pipeline {

using core::json::member;
using core::json::Value;

namespace {

// Success maps to null, so an error field in the status holds text only when its lookup failed.
Value error_or_null(const core::Status& s) { return s ? Value() : Value(s.error().message); }

}  // namespace

void begin_model_check(AiService& service, const ModelCheckEnvironment& env) {
  // The exchange sets the flag and reads its old value in one step, so of two simultaneous callers
  // only one starts a check.
  if (service.model_check_running().exchange(true)) {
    // An installation that ends while a check runs may have been looked at before it ended.
    service.model_check_requested().store(true);
    return;
  }
  service.merge_status(Value{{"checking", true}});
  // The environment is copied into the task, while the service is held by reference and must
  // outlive it.
  env.spawn([&service, env] { run_model_check(service, env); });
}

void run_model_check(AiService& service, const ModelCheckEnvironment& env) {
  // Requests made before anything is read are answered by this check.
  service.model_check_requested().store(false);
  // A missing reader and a failed read both give empty preferences, so the check still runs.
  const Value preferences = env.read_preferences ? env.read_preferences().value_or(Value::object()) : Value::object();
  const auto [asr_model, fallback] = env.effective_batch_model(preferences);
  const core::Status asr_lookup = env.whisper_model_path(asr_model);

  const std::string llm_model = model_catalog::default_ai_model(preferences);
  core::Status model_lookup;
  // The embedding flag is tested first, so an entry that also has the summary flag is still
  // refused. Only a summary model gets as far as the installation lookup.
  if (auto entry = env.answer_catalog_entry(llm_model); !entry) {
    model_lookup = core::fail(entry.error().message);
  } else if (member(*entry, "embedding") == Value(true)) {
    model_lookup = core::fail(std::string(kChooseManagedAnswerModel));
  } else if (member(*entry, "summary") == Value(true)) {
    model_lookup = env.resolve_installed_model(llm_model);
  } else {
    model_lookup = core::fail(std::string(kAskAiOnlyModel));
  }

  Value speaker_error, speaker_models;
  bool speakers = false;
  if (auto backend = env.speaker_backend()) {
    speakers = member(*backend, "available") == Value(true);
    speaker_models = member(*backend, "models");
    // Models this build cannot install: the reason is what the settings say to the user.
    if (const Value& reason = member(*backend, "unavailable"); reason.is_string()) speaker_error = reason;
  } else {
    speaker_error = backend.error().message;
  }
  const Value readiness = env.batch_asr_readiness();
  const Value asr_runtime = env.installed_runtime("asr");
  const Value llm_runtime = env.installed_runtime("llm");
  auto installed = [](const Value& runtime) { return member(runtime, "installed") == Value(true); };

  // Speech and answer readiness need both the model and its runtime, but the error fields cover
  // only the model lookup: with the runtime missing, asr is false while asr_error is null.
  Value status{{"checking", false},
               {"asr", asr_lookup.has_value() && installed(asr_runtime)},
               {"model", model_lookup.has_value() && installed(llm_runtime)},
               {"speaker_diarization", speakers},
               {"asr_error", error_or_null(asr_lookup)},
               {"model_error", error_or_null(model_lookup)},
               {"speaker_error", speaker_error},
               {"speaker_models", speaker_models},
               {"live_asr", member(readiness, "ready")},
               {"live_asr_error", member(readiness, "error")},
               {"live_asr_model", readiness},
               {"asr_runtime", asr_runtime},
               {"llm_runtime", llm_runtime},
               {"backend", env.backend_preference ? env.backend_preference() : std::string("auto")},
               {"asr_model", asr_model},
               {"asr_model_fallback", fallback},
               {"llm_model", llm_model}};
  service.replace_status(std::move(status));
  // The flag is cleared only after the status is in place; otherwise a new check could start and
  // have its status overwritten by this older one.
  service.model_check_running().store(false);

  // Preferences are read once more because the user may have switched models during the lookups.
  // If they cannot be read, only a remembered request leads to another check.
  bool again = service.model_check_requested().exchange(false);
  if (env.read_preferences)
    if (auto now = env.read_preferences())
      if (model_catalog::default_ai_model(*now) != llm_model || env.effective_batch_model(*now).first != asr_model)
        again = true;
  if (again) begin_model_check(service, env);
  // The sweep is started even when another check follows.
  if (env.resume_deferred) env.spawn(env.resume_deferred);
}

}  // namespace pipeline

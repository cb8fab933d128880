#pragma once
// What the front end learns before it offers translation (the capability report, also the
// payload of "translation-readiness"), the one background warm-up that makes the preferred model
// resident, and the resumption at start-up of the translations a quit interrupted.
//
// Warm-up flag: false -> true (a warm-up starts its thread) -> false (its preparation returned,
// before its report is computed); a second request meanwhile starts nothing.
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"
#include "translation/engine.h"

namespace translation {

inline constexpr std::string_view kReadinessEvent = "translation-readiness";
inline constexpr std::string_view kVerifyingModel = "Verifying local translation model";

// What the report reads of the model runtime and the speaker back end.
struct ReadinessChecks {
  std::function<std::string()> preferred_model;
  // The first problem of the model and the runtime, nothing when both are ready.
  std::function<std::optional<std::string>(std::string_view model)> model_problem;
  std::function<bool()> speaker_ready;
};

// {assets_ready, error, latency_validated, model, pairs, preparing, ready, resident_ready,
// speaker_ready}; never fails. `engine` may be null (nothing resident yet).
core::json::Value translation_capabilities(const ReadinessChecks& checks, const TranslationEngine* engine,
                                           bool preparing);

class TranslationWarmup {
 public:
  // Starts `run` on its own thread unless a warm-up is running; whether it started one.
  bool start(std::function<void()> run);
  // Called by the warm-up body once its preparation returned.
  void finished() { running_.store(false); }
  bool running() const { return running_.load(); }

 private:
  std::atomic<bool> running_{false};
};

// The body of one warm-up: `prepare` (with the turn on the inference queue held by the caller),
// then the report with the preparation's error in `error`, handed to `emit`.
void run_translation_warmup(TranslationWarmup& warmup, const ReadinessChecks& checks, TranslationEngine* engine,
                            const std::function<core::Status()>& prepare,
                            const std::function<void(const core::json::Value&)>& emit);

// Every stored record in "stale", "pending" or "running" with text `memo_id` and `id` is handed
// to `resume` (memo id, record id); a failed listing resumes nothing.
void resume_interrupted_translations(storage::Connection& conn,
                                     const std::function<void(std::string_view, std::string_view)>& resume);

}  // namespace translation

/*
 * Reports what translation can do at the moment, guards a single background warm-up, and hands
 * interrupted records back to be resumed. The report is rebuilt from the supplied callbacks on
 * each call, so nothing here caches a readiness state. A successful start leaves the running flag
 * set, and the warm-up body must clear it through finished(), or later starts are refused.
 */
#include "translation/readiness.h"

#include <system_error>
#include <thread>

#include "core/detached.h"
#include "translation/records.h"
#include "workspace_database/record_store.h"

namespace translation {

using core::json::member;
using core::json::Value;

Value translation_capabilities(const ReadinessChecks& checks, const TranslationEngine* engine, bool preparing) {
  // Unset callbacks are tolerated, each with its own default: no preferred_model gives the
  // fallback model, no model_problem counts as no problem, and no speaker_ready counts as not
  // ready.
  const std::string model = checks.preferred_model ? checks.preferred_model() : std::string(kFallbackModel);
  std::optional<std::string> problem = checks.model_problem ? checks.model_problem(model) : std::nullopt;
  const bool ready = !problem.has_value();
  const bool speaker_ready = checks.speaker_ready && checks.speaker_ready();
  // A resident engine counts only when it holds the model chosen above; with another model loaded,
  // resident_ready is false.
  const bool resident_ready = engine && engine->resident_ready() && engine->resident_model_id() == model;
  return Value{{"pairs", Value::array({Value{{"id", "zh-en"},
                                             {"languages", Value::array({"zh", "en"})},
                                             {"live", true},
                                             {"saved", true}}})},
               {"ready", ready},
               {"model", model},
               {"error", problem.value_or("")},
               {"speaker_ready", speaker_ready},
               {"latency_validated", false},
               {"assets_ready", ready},
               {"resident_ready", resident_ready},
               {"preparing", preparing}};
}

bool TranslationWarmup::start(std::function<void()> run) {
  // The exchange sets the flag and returns its old value in one atomic step, so of two
  // simultaneous callers only one sees false and goes on.
  if (running_.exchange(true)) return false;
  // Counted while it runs: the program's end gives it a moment and never frees what it reaches.
  if (!core::start_detached("vesperlyn-translation-warmup", std::move(run))) {
    // With no thread started, nothing will call finished(), so the flag has to be cleared here for
    // a later start to succeed.
    running_.store(false);
    return false;
  }
  return true;
}

void run_translation_warmup(TranslationWarmup& warmup, const ReadinessChecks& checks, TranslationEngine* engine,
                            const std::function<core::Status()>& prepare, const std::function<void(const Value&)>& emit) {
  core::Status prepared = prepare ? prepare() : core::fail(std::string(kRuntimeCouldNotStart));
  // Cleared before the report is built, so `preparing` comes out false unless another warm-up has
  // started in between.
  warmup.finished();
  Value report = translation_capabilities(checks, engine, warmup.running());
  // Replaces only the error text; `ready` still comes from the model check and can be true beside
  // a preparation error.
  if (!prepared) report["error"] = prepared.error().message;
  if (emit) emit(report);
}

void resume_interrupted_translations(storage::Connection& conn,
                                     const std::function<void(std::string_view, std::string_view)>& resume) {
  auto records = workspace_database::list_records(conn, kRecordKind);
  if (!records) return;
  for (const Value& record : *records) {
    const Value& status = member(record, "status");
    if (!(core::json::text_is(status, "stale") || core::json::text_is(status, "pending") ||
          core::json::text_is(status, "running")))
      continue;
    auto memo_id = core::json::as_string(member(record, "memo_id"));
    auto id = core::json::as_string(member(record, "id"));
    if (memo_id && id) resume(*memo_id, *id);
  }
}

}  // namespace translation

#pragma once
// One summary of one recording with the local language model. States of the entry:
//   requested template → (empty, fallback eligible) general template → Markdown fallback;
//   any run may end accepted, failed or cancelled. summarize_recording performs each move;
//   run_summary_job is one run: preparation, per-part summary and action-item calls, assembly.
// The seed, the parent span and the chain context are set for the call and restored on every
// way out. Nothing is saved here: the caller stores the document.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "summary_generation/action_grounding.h"
#include "summary_generation/local_completion.h"

namespace summary_generation {

// What the pipeline's summary stage hands the job besides the request.
struct SummaryJobHooks {
  SummaryStatusSink status;
  // One progress step of the "summary" stage (phase, completed, total).
  std::function<core::Status(std::string_view phase, uint64_t completed, uint64_t total)> progress;
  const core::Clock* clock = &core::real_clock();
};

struct SummaryEmpty {
  uint64_t source_parts = 0;
};
using SummaryRunResult = std::variant<core::json::Value, SummaryEmpty, core::Error>;

SummaryRunResult run_summary_job(const std::string& base_url, const core::json::Value& request, const std::atomic<int>& cancel,
                                 const SummaryJobHooks& hooks, bool markdown_fallback_run, uint64_t seed, bool override_run);

core::Result<core::json::Value> summarize_recording(const std::string& base_url, const core::json::Value& request,
                                                    const std::atomic<int>& cancel, const SummaryJobHooks& hooks);

}  // namespace summary_generation

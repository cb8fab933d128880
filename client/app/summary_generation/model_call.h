#pragma once
// The one wrapper of every local model call of the summary engine: a call identity and its
// correlation fields, a "request" span in the task's chain, the streamed completion with a
// 900-second timeout, and the terminal record with usage figures. Also the one retry of an
// action-item call.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "summary_generation/local_completion.h"

namespace summary_generation {

struct ModelCallInputs {
  std::string base_url;
  std::optional<std::pair<std::string, std::string>> structured;
  std::string prompt;
  std::string model_identity;
  std::string progress_label;
  uint64_t max_tokens = 4096;
  bool lenient = false;
};

core::Result<core::json::Value> call_local_model(const ModelCallInputs& inputs, const std::atomic<int>& cancel,
                                                 const SummaryStatusSink& status, const core::Clock& clock = core::real_clock());

// prompt_tokens, completion_tokens and tokens_per_second (the server's speed, else completion
// tokens per elapsed second; two decimals).
void add_usage_fields(core::json::Value& fields, std::optional<uint64_t> prompt_tokens, std::optional<uint64_t> completion_tokens,
                      std::optional<double> server_speed, std::chrono::nanoseconds elapsed);

// The retry budget: context window − prompt tokens − 64 (each stopping at 0), within [1, 4608].
uint64_t action_retry_budget(uint64_t context_window, uint64_t prompt_tokens);

core::Result<core::json::Value> retry_action_items(const std::atomic<int>& cancel, const SummaryStatusSink& status,
                                                   uint64_t prompt_tokens, const std::string& base_url,
                                                   const core::json::Value& job, const std::string& prompt, size_t part_index,
                                                   std::vector<std::string>& warnings, std::string_view first_failure,
                                                   const core::Clock& clock = core::real_clock());

}  // namespace summary_generation

#pragma once
// One operation inside a stage span of the chain log: the span begins before it and closes with
// its result (success, or the failure's outcome and reason code, never its text); the result goes
// back to the caller unchanged. Nothing is added to a failure and nothing is retried.
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "processing_progress/stage_span.h"

namespace chain_log {

template <typename Operation>
auto run_in_stage_span(std::string_view stage, nlohmann::json fields, Operation&& operation,
                       const core::Clock& clock = core::real_clock()) -> std::invoke_result_t<Operation&> {
  auto span = pipeline::StageSpan::begin(stage, std::move(fields), clock);
  auto result = operation();
  std::move(span).end_with_result(result);
  return result;
}

}  // namespace chain_log

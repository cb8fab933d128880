#pragma once
// One streamed chat completion against the local language-model server: the request body, the
// stream of server-sent events, the usage figures, progress texts while the answer grows, and the
// answer as JSON (a recovered summary document in structured mode, a plain list text otherwise).
// Never retries; the caller decides.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "core/loopback_request.h"

namespace summary_generation {

struct CompletionCall {
  std::string base_url;
  std::string prompt;
  // (system text, grammar): structured mode; absent: plain-list mode.
  std::optional<std::pair<std::string, std::string>> structured;
  std::string model_identity;
  uint64_t max_tokens = 4096;
  core::json::Value correlation = core::json::Value::object();
  bool lenient = false;
  std::string progress_label = "Writing summary";
  std::chrono::milliseconds timeout{900'000};
};

// Outputs that survive a failure, so the caller can report them.
struct CompletionUsage {
  std::string phase = "send";
  std::optional<uint64_t> prompt_tokens;
  std::optional<uint64_t> completion_tokens;
  std::optional<double> tokens_per_second;
};

// Publishes one status text of the running summary; a failure fails the call.
using SummaryStatusSink = std::function<core::Status(std::string_view text)>;

inline constexpr std::string_view kLocalRuntimeCouldNotStart = "The local AI runtime could not start. Try again.";

// The request body as sent: members in byte order, compact.
std::string completion_request_body(const CompletionCall& call);
// The base address without trailing "/" followed by "/chat/completions".
std::string completion_url(std::string_view base_url);

// The HTTP client's text for a reply whose status is not a success.
std::string http_status_error_text(long status);
// `_raw_answer`: at most 8 × max_tokens bytes, cut at a character boundary.
std::string raw_answer_prefix(std::string_view answer, uint64_t max_tokens);

core::Result<core::json::Value> stream_local_completion(const CompletionCall& call, const std::atomic<int>& cancel,
                                                        CompletionUsage& usage, const SummaryStatusSink& status,
                                                        const core::Clock& clock = core::real_clock());

// A streamed POST to the local model server: loopback only (no proxy, no redirects), plain or TLS,
// the JSON and event-stream headers with the runtime's key, and the call's time limit.
core::loopback_request::Post local_model_post(std::string url, std::string body, std::chrono::milliseconds timeout);

}  // namespace summary_generation

#pragma once
// The per-thread values of one summary run: the local model's access key and context window, the
// task and memo ids, the chain context, the parent span of nested model calls and the sampling
// seed. Each installing call gives back what it replaced; the scopes below put it back on every
// way out, exceptions included. A thread sees only what it installed itself.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/json.h"

namespace summary_generation {

// The local language-model server as the summary engine reaches it. The runtime that starts and
// supervises the server yields one of these.
struct LocalModelEndpoint {
  std::string base_url;  // "{root}/v1"
  std::string access_key;
  uint64_t context_window = 0;
};

// Starts (when needed) and supervises the local language-model server.
class LocalModelRuntime {
 public:
  virtual ~LocalModelRuntime() = default;
  virtual core::Result<LocalModelEndpoint> ensure_running() = 0;
};

struct SummaryModelContext {
  std::string access_key;
  uint64_t context_window = 0;
  std::string task_id;
  std::string memo_id;
};

inline constexpr uint64_t kDefaultContextWindow = 16384;

std::optional<SummaryModelContext> enter_model_context(std::optional<SummaryModelContext> context);
// The installed context window; 16384 when no context is installed.
uint64_t context_window_tokens();
std::pair<std::string, std::string> task_and_memo_ids();
void add_task_fields(core::json::Value& fields);
// "Bearer {key}" when a key is installed and the value holds no control character (tab allowed).
std::optional<std::string> bearer_header_value();

core::json::Value swap_chain_context(core::json::Value context);
core::json::Value chain_context();

std::optional<std::string> swap_parent_span(std::optional<std::string> span);
void restore_parent_span(std::optional<std::string> span);
std::optional<std::string> current_parent_span();

std::optional<uint64_t> swap_seed_override(std::optional<uint64_t> seed);
std::optional<uint64_t> seed_override();
// The seed a model call sends: the override, else 42.
uint64_t request_seed();

// Installs a model context for its lifetime.
class ModelContextScope {
 public:
  explicit ModelContextScope(SummaryModelContext context) : previous_(enter_model_context(std::move(context))) {}
  ~ModelContextScope() { enter_model_context(std::move(previous_)); }
  ModelContextScope(const ModelContextScope&) = delete;
  ModelContextScope& operator=(const ModelContextScope&) = delete;

 private:
  std::optional<SummaryModelContext> previous_;
};

// Sets the seed override for its lifetime.
class SeedScope {
 public:
  explicit SeedScope(std::optional<uint64_t> seed) : previous_(swap_seed_override(seed)) {}
  ~SeedScope() { swap_seed_override(previous_); }
  SeedScope(const SeedScope&) = delete;
  SeedScope& operator=(const SeedScope&) = delete;

 private:
  std::optional<uint64_t> previous_;
};

// Makes a span the parent of nested model calls for its lifetime.
class ParentSpanScope {
 public:
  explicit ParentSpanScope(std::optional<std::string> span) : previous_(swap_parent_span(std::move(span))) {}
  ~ParentSpanScope() { restore_parent_span(std::move(previous_)); }
  ParentSpanScope(const ParentSpanScope&) = delete;
  ParentSpanScope& operator=(const ParentSpanScope&) = delete;

 private:
  std::optional<std::string> previous_;
};

// Sets the chain context for its lifetime.
class ChainContextScope {
 public:
  explicit ChainContextScope(core::json::Value context) : previous_(swap_chain_context(std::move(context))) {}
  ~ChainContextScope() { swap_chain_context(std::move(previous_)); }
  ChainContextScope(const ChainContextScope&) = delete;
  ChainContextScope& operator=(const ChainContextScope&) = delete;

 private:
  core::json::Value previous_;
};

inline constexpr std::string_view kProcessingCancelled = "Processing cancelled";

// Fails with "Processing cancelled" once the flag is set.
core::Status check_cancelled(const std::atomic<int>& cancel);

// The seed of a retry: the override in force plus one, or 43.
uint64_t retry_seed();

}  // namespace summary_generation

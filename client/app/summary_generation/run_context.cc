/*
 * Holds the values of the current summary run in thread-local variables, so that nested calls can
 * read them without passing them along. Each swap installs a value and returns the old one, which
 * must be put back in reverse order when swaps are nested. Work handed to another thread starts
 * with nothing installed there.
 */
#include "summary_generation/run_context.h"

#include <fmt/format.h>

namespace summary_generation {

namespace {

thread_local std::optional<SummaryModelContext> t_model;
thread_local core::json::Value t_chain;
thread_local std::optional<std::string> t_parent_span;
thread_local std::optional<uint64_t> t_seed;

}  // namespace

std::optional<SummaryModelContext> enter_model_context(std::optional<SummaryModelContext> context) {
  return std::exchange(t_model, std::move(context));
}

// The default applies only without a context; an installed window of 0 is returned as 0.
uint64_t context_window_tokens() { return t_model ? t_model->context_window : kDefaultContextWindow; }

std::pair<std::string, std::string> task_and_memo_ids() {
  return t_model ? std::pair{t_model->task_id, t_model->memo_id} : std::pair<std::string, std::string>{};
}

// Empty ids leave the fields untouched, so no blank entries are added.
void add_task_fields(core::json::Value& fields) {
  auto [task, memo] = task_and_memo_ids();
  if (!task.empty()) fields["task_id"] = task;
  if (!memo.empty()) fields["memo_id"] = memo;
}

std::optional<std::string> bearer_header_value() {
  if (!t_model || t_model->access_key.empty()) return std::nullopt;
  std::string value = fmt::format("Bearer {}", t_model->access_key);
  // A line break or other control character would corrupt the header line, so the whole value is
  // withheld.
  for (unsigned char c : value)
    if ((c < 32 && c != '\t') || c == 127) return std::nullopt;
  return value;
}

core::json::Value swap_chain_context(core::json::Value context) { return std::exchange(t_chain, std::move(context)); }
core::json::Value chain_context() { return t_chain; }

std::optional<std::string> swap_parent_span(std::optional<std::string> span) {
  return std::exchange(t_parent_span, std::move(span));
}
void restore_parent_span(std::optional<std::string> span) { t_parent_span = std::move(span); }
std::optional<std::string> current_parent_span() { return t_parent_span; }

std::optional<uint64_t> swap_seed_override(std::optional<uint64_t> seed) { return std::exchange(t_seed, seed); }
std::optional<uint64_t> seed_override() { return t_seed; }
uint64_t request_seed() { return t_seed.value_or(42); }
// An override of 7 gives 7 for the first request and 8 for the retry, so the retry samples
// differently.
uint64_t retry_seed() { return t_seed ? *t_seed + 1 : 43; }

// Any nonzero value cancels. The acquire load makes writes before a release store of the flag
// visible here.
core::Status check_cancelled(const std::atomic<int>& cancel) {
  if (cancel.load(std::memory_order_acquire) != 0) return core::fail(std::string(kProcessingCancelled));
  return {};
}

}  // namespace summary_generation

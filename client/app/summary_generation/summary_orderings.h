#pragma once
// Orders of the summary engine's lists, and the per-thread summary scope. All orders are stable.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace summary_generation {

// A schema's `required` names, ascending byte-wise.
void sort_required_names(std::vector<std::string>& names);

// Facts not in `set` before facts in it; then by kind: "number:", "name:", "quote:", other.
void sort_facts(std::vector<std::string>& facts, const std::set<std::string>& set);

using SegmentStarts = std::map<uint64_t, double>;

// The smallest usable start among the point's `source_ids` that are non-negative integers (times
// that are not finite or are negative, -0 aside, are skipped); nothing without one.
std::optional<double> first_cited_start(const core::json::Value& point, const SegmentStarts& starts);

// Points by first cited start ascending; points without one after all others.
void sort_points_by_first_cited(std::vector<core::json::Value>& points, const SegmentStarts& starts);

// Values read as non-negative integers ascending; other values first.
void sort_segment_numbers(std::vector<core::json::Value>& values);

// The run's context record; the summary engine fixes the members of its lists, the scope saves and
// restores it whole.
struct SummaryRunContext {
  std::vector<std::string> speaker_names;
  std::vector<std::string> glossary;
  std::vector<std::string> languages;
  uint64_t context_tokens = 0;
};

// Answers whether a request may go to the local language-model server at `base_url`.
using RequestPermission = std::function<bool(std::string_view base_url)>;

// Installs a context and a permission callback on the calling thread for its lifetime and puts
// back what was installed before when it ends (normally or while unwinding). Scopes nest.
class SummaryScope {
 public:
  static SummaryScope enter(SummaryRunContext context, RequestPermission permission);
  SummaryScope(SummaryScope&& other) noexcept;
  SummaryScope& operator=(SummaryScope&&) = delete;
  SummaryScope(const SummaryScope&) = delete;
  ~SummaryScope();

 private:
  SummaryScope() = default;
  bool entered_ = false;
  std::unique_ptr<SummaryRunContext> previous_context_;
  RequestPermission previous_permission_;
};

// The calling thread's current context, or nothing.
const SummaryRunContext* current_summary_context();
// True only when a callback is installed and answers yes for `base_url`.
bool local_request_permitted(std::string_view base_url);

}  // namespace summary_generation

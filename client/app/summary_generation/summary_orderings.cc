/*
 * Sorts the summary lists into repeatable orders and keeps a run context and a request permission
 * per thread. SummaryScope::enter swaps both in, the two readers at the end consult them, and the
 * destructor puts the earlier pair back, so a scope has to end on the thread that opened it, inner
 * scopes before outer ones.
 */
#include "summary_generation/summary_orderings.h"

#include <algorithm>
#include <cmath>

#include "shared_rules/selection_rules.h"

namespace summary_generation {

namespace json = core::json;

namespace {

thread_local std::unique_ptr<SummaryRunContext> t_context;
thread_local RequestPermission t_permission;

}  // namespace

void sort_required_names(std::vector<std::string>& names) { std::stable_sort(names.begin(), names.end()); }

void sort_facts(std::vector<std::string>& facts, const std::set<std::string>& set) {
  std::stable_sort(facts.begin(), facts.end(),
                   [&](const std::string& a, const std::string& b) { return shared_rules::evidence_key_order(a, b, set); });
}

std::optional<double> first_cited_start(const json::Value& point, const SegmentStarts& starts) {
  const json::Value& ids = json::member(point, "source_ids");
  if (!ids.is_array() || ids.empty() || starts.empty()) return std::nullopt;
  std::optional<double> best;
  for (const auto& id : ids) {
    auto n = json::as_unsigned(id);
    if (!n) continue;
    auto it = starts.find(*n);
    if (it == starts.end()) continue;
    double t = it->second;
    if (!std::isfinite(t) || (t < 0)) continue;  // -0.0 < 0 is false: -0 stays usable
    // Ids 7, 3 and 9 with starts 40.0, 12.5 and none give 12.5, wherever id 3 stands in the list.
    if (!best || t < *best) best = t;
  }
  return best;
}

void sort_points_by_first_cited(std::vector<json::Value>& points, const SegmentStarts& starts) {
  std::vector<std::pair<std::optional<double>, json::Value>> keyed;
  keyed.reserve(points.size());
  // The key is read before the point is emptied: std::move is only a cast, and the move happens
  // inside emplace_back, after both arguments are evaluated.
  for (auto& p : points) keyed.emplace_back(first_cited_start(p, starts), std::move(p));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first.has_value() != b.first.has_value()) return a.first.has_value();
    return a.first && *a.first < *b.first;
  });
  for (size_t i = 0; i < points.size(); ++i) points[i] = std::move(keyed[i].second);
}

void sort_segment_numbers(std::vector<json::Value>& values) {
  std::stable_sort(values.begin(), values.end(), [](const json::Value& a, const json::Value& b) {
    auto na = json::as_unsigned(a), nb = json::as_unsigned(b);
    // The mirror of the point order: "x", 4, 2 becomes "x", 2, 4.
    if (na.has_value() != nb.has_value()) return !na.has_value();
    return na && *na < *nb;
  });
}

SummaryScope SummaryScope::enter(SummaryRunContext context, RequestPermission permission) {
  SummaryScope scope;
  scope.entered_ = true;
  scope.previous_context_ = std::exchange(t_context, std::make_unique<SummaryRunContext>(std::move(context)));
  scope.previous_permission_ = std::exchange(t_permission, std::move(permission));
  return scope;
}

// Clearing entered_ in the source leaves one scope to restore; otherwise the moved-from one would
// install its emptied members.
SummaryScope::SummaryScope(SummaryScope&& other) noexcept
    : entered_(std::exchange(other.entered_, false)),
      previous_context_(std::move(other.previous_context_)),
      previous_permission_(std::move(other.previous_permission_)) {}

SummaryScope::~SummaryScope() {
  if (!entered_) return;
  t_context = std::move(previous_context_);
  t_permission = std::move(previous_permission_);
}

// The pointer stays good through nested scopes, which move ownership and not the record, and dies
// with the scope that installed it.
const SummaryRunContext* current_summary_context() { return t_context.get(); }

bool local_request_permitted(std::string_view base_url) { return t_permission && t_permission(base_url); }

}  // namespace summary_generation

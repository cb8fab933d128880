/*
 * Orders scores, source keys and embedding items for retrieval. Both score rankings end in
 * rank_desc, which sorts positions and leaves the scores in place; rank_by_similarity first
 * computes one cosine per candidate vector.
 */
#include "ask_ai/retrieval_orderings.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <numeric>

namespace ask_ai {

namespace json = core::json;

namespace {
// A plain > finds NaN equivalent to every number, which breaks the consistent ordering a sort
// requires. The total order also puts +0 above -0.
bool total_greater(double a, double b) { return std::strong_order(a, b) == std::strong_ordering::greater; }

// Starts from ascending positions so that the stable sort keeps ties in that order: keys 0.2, 0.9,
// 0.2 give 1, 0, 2.
std::vector<size_t> rank_desc(std::span<const double> keys) {
  std::vector<size_t> order(keys.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return total_greater(keys[a], keys[b]); });
  return order;
}
}  // namespace

std::vector<size_t> rank_by_score(std::span<const double> scores) { return rank_desc(scores); }

void sort_source_keys(std::vector<SourceKey>& keys) {
  std::stable_sort(keys.begin(), keys.end(), [](const SourceKey& a, const SourceKey& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.summary_id < b.summary_id;  // nullopt sorts first
  });
}

void sort_embedding_items(std::vector<json::Value>& items) {
  std::stable_sort(items.begin(), items.end(), [](const json::Value& a, const json::Value& b) {
    return json::as_unsigned(json::member(a, "index")) < json::as_unsigned(json::member(b, "index"));  // nullopt first
  });
}

// Extra elements of the longer vector still count in its norm: q (3, 4) and v (3) give 9 / (5 x 3)
// = 0.6.
double cosine_similarity(std::span<const double> q, std::span<const double> v) {
  double dot = 0, nq = 0, nv = 0;
  for (size_t i = 0; i < std::min(q.size(), v.size()); ++i) dot += q[i] * v[i];
  for (double x : q) nq += x * x;
  for (double x : v) nv += x * x;
  double sim = dot / (std::sqrt(nq) * std::sqrt(nv));
  // x86 produces a negative NaN for 0/0; the order wants the positive one (above every number).
  return std::isnan(sim) ? std::numeric_limits<double>::quiet_NaN() : sim;
}

std::vector<size_t> rank_by_similarity(std::span<const double> q, const std::vector<std::vector<double>>& vectors) {
  std::vector<double> sims;
  sims.reserve(vectors.size());
  for (const auto& v : vectors) sims.push_back(cosine_similarity(q, v));
  return rank_desc(sims);
}

}  // namespace ask_ai

#pragma once
// The assistant's ranking orders. All are stable and only reorder; floats compare in IEEE 754
// total order (a positive NaN above every number, a negative NaN below).
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/json.h"

namespace ask_ai {

// Positions 0..n-1 by score, highest first; equal scores keep ascending position.
std::vector<size_t> rank_by_score(std::span<const double> scores);

struct SourceKey {
  std::string key;
  std::optional<std::string> summary_id;
  bool operator==(const SourceKey&) const = default;
};
// By key; equal keys: no summary id first, then summary id ascending.
void sort_source_keys(std::vector<SourceKey>& keys);

// The items of an embeddings reply by their "index", ascending; an item without a usable index
// (a non-negative integer) comes first, and equal indexes keep their arrival order.
void sort_embedding_items(std::vector<core::json::Value>& items);

// dot over the common prefix / (norm of q over all of q x norm of v over all of v); no special case
// for a zero norm (the result is then not a number).
double cosine_similarity(std::span<const double> q, std::span<const double> v);
// Candidate positions by similarity to q, highest first; ties keep ascending position.
std::vector<size_t> rank_by_similarity(std::span<const double> q, const std::vector<std::vector<double>>& vectors);

}  // namespace ask_ai

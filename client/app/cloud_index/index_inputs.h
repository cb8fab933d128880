#pragma once
// Inputs and answers of the cloud embedding index: the segment projection that is embedded, and
// the collection of one embedding vector per requested input.
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace cloud_index {

// One {`end`, `id`, `speaker`, `start`, `text`} object per segment, copying those members.
std::vector<core::json::Value> segment_projection(std::span<const core::json::Value> segments);

inline constexpr const char* kEmbeddingOmitted = "Embedding response omitted an input";

// The vectors in input order; fails with "Embedding response omitted an input" at the first input
// without one, and nothing partial is returned.
template <class Vector>
core::Result<std::vector<Vector>> collect_embeddings(std::vector<std::optional<Vector>> answers) {
  std::vector<Vector> vectors;
  vectors.reserve(answers.size());
  for (auto& answer : answers) {
    if (!answer) return core::fail(kEmbeddingOmitted);
    vectors.push_back(std::move(*answer));
  }
  return vectors;
}

}  // namespace cloud_index

/*
 * Reduces each transcript segment to five fixed members, in input order, so that other segment
 * members do not reach the index input.
 */
#include "cloud_index/index_inputs.h"

namespace cloud_index {

using core::json::member;
using core::json::Value;

std::vector<Value> segment_projection(std::span<const Value> segments) {
  std::vector<Value> out;
  out.reserve(segments.size());
  for (const auto& segment : segments) {
    Value projection = Value::object();
    for (const char* key : {"end", "id", "speaker", "start", "text"}) projection[key] = member(segment, key);
    out.push_back(std::move(projection));
  }
  return out;
}

}  // namespace cloud_index

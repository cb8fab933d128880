/*
 * Reduces each asset to its `bytes`, `file` and `sha256` members, dropping the others and keeping
 * the order and any duplicates.
 */
#include "pipeline/runtime_lists.h"

namespace pipeline {

using core::json::member;
using core::json::Value;

std::vector<Value> runtime_asset_entries(const Value& assets) {
  std::vector<Value> entries;
  if (!assets.is_array()) return entries;
  for (const auto& asset : assets) {
    Value entry = Value::object();
    for (const char* key : {"bytes", "file", "sha256"}) entry[key] = member(asset, key);
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace pipeline

/*
 * Builds the records kept for canceled items and ends a worker run's registration. The list
 * version hands the single-item version to unimported_item_entries as a callback, so both give the
 * same record shape.
 */
#include "external_recorder/batches/batch_records.h"
#include "external_recorder/batches/unimported_entries.h"

#include <chrono>
#include <limits>

namespace external_recorder::batches {

namespace json = core::json;

std::optional<json::Value> cancelled_item_record(const json::Value& item, const core::Clock& clock) {
  const json::Value& identity = json::member(item, "identity");
  if (!identity.is_string()) return std::nullopt;
  const json::Value& file = json::member(item, "file");
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
  json::Value record = json::Value::object();
  record["identity"] = identity;
  record["name"] = json::member(file, "name");
  record["directory"] = json::member(file, "directory");
  record["size_bytes"] = json::member(file, "size_bytes");
  record["duration_sec"] = json::member(file, "duration_sec");
  // The digest of what the recorder holds, not the saved file's own `sha256`; null for an item
  // without a copy.
  record["source_sha256"] = json::member(json::member(json::member(item, "copy"), "source_copy"), "sha256");
  record["at"] = static_cast<int64_t>(ms);
  return record;
}

std::vector<json::Value> cancelled_item_records(const json::Value& items, const core::Clock& clock) {
  if (!items.is_array()) return {};
  const std::vector<json::Value> listed(items.begin(), items.end());
  // Each record reads the clock for itself, so `at` may differ slightly within one cancellation.
  return unimported_item_entries(listed, [&clock](const json::Value& item) { return cancelled_item_record(item, clock); });
}

// If run "b1" ends after "b2" has registered, the marker stays "b2" and `active` stays true.
BatchWorkerGuard::~BatchWorkerGuard() {
  std::lock_guard lock(state_->mu);
  if (state_->active_marker && *state_->active_marker == run_) {
    state_->active_marker.reset();
    state_->active.store(false);
  }
}

}  // namespace external_recorder::batches

#include "external_recorder/batches/batch_records.h"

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
  record["source_sha256"] = json::member(json::member(json::member(item, "copy"), "source_copy"), "sha256");
  record["at"] = static_cast<int64_t>(ms);
  return record;
}

std::vector<json::Value> cancelled_item_records(const json::Value& items, const core::Clock& clock) {
  std::vector<json::Value> out;
  if (!items.is_array()) return out;
  for (const auto& item : items) {
    const json::Value& status = json::member(item, "import_status");
    if (status.is_string() && status.get_ref<const std::string&>() == "imported") continue;
    if (auto record = cancelled_item_record(item, clock)) out.push_back(std::move(*record));
  }
  return out;
}

BatchWorkerGuard::~BatchWorkerGuard() {
  std::lock_guard lock(state_->mu);
  if (state_->active_marker && *state_->active_marker == run_) {
    state_->active_marker.reset();
    state_->active.store(false);
  }
}

}  // namespace external_recorder::batches

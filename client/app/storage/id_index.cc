/*
 * Turns a list of JSON objects into id and object pairs; objects sharing an id all stay.
 */
#include "storage/id_index.h"

namespace storage {

std::vector<std::pair<std::string, core::json::Value>> index_by_id(std::vector<core::json::Value> objects) {
  std::vector<std::pair<std::string, core::json::Value>> out;
  out.reserve(objects.size());
  for (auto& object : objects) {
    auto id = core::json::as_string(core::json::member(object, "id"));
    if (!id) continue;
    // Copied before the object is moved away.
    std::string key(*id);
    out.emplace_back(std::move(key), std::move(object));
  }
  return out;
}

}  // namespace storage

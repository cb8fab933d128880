/*
 * Pairs the start and end of an activity through a thread-local map from key to id. A start stores
 * its id, and the next other event for that key takes it out, so a second end gets a fresh one.
 */
#include "diagnostic_bridge/correlation_ids.h"

#include <map>

#include "core/uuid.h"

namespace diagnostic_bridge {
namespace {

using ActivityTable = std::map<std::string, std::string, std::less<>>;

std::string pair_in_table(ActivityTable& table, std::string_view key, std::string_view event) {
  if (event == "started") {
    std::string id = core::new_uuid_v4();
    if (table.size() >= kOpenActivitiesCap) table.erase(table.begin());
    table.insert_or_assign(std::string(key), id);
    return id;
  }
  if (auto it = table.find(key); it != table.end()) {
    // Moved out before the erase, which destroys the stored string.
    std::string id = std::move(it->second);
    table.erase(it);
    return id;
  }
  return core::new_uuid_v4();
}

thread_local ActivityTable t_correlation_ids;

}  // namespace

std::string correlation_id(std::string_view key, std::string_view event) {
  return pair_in_table(t_correlation_ids, key, event);
}

size_t open_correlation_ids() { return t_correlation_ids.size(); }

}  // namespace diagnostic_bridge

#pragma once
// Per-thread ids that pair the start of an activity with its end, so a report can join the two
// events. Each thread keeps its own table (at most 32 open activities, ordered by key); an end
// reported on another thread gets a fresh id.
#include <cstddef>
#include <string>
#include <string_view>

namespace diagnostic_bridge {

inline constexpr size_t kOpenActivitiesCap = 32;

// "started" makes a new id for `key` (dropping the smallest key when the table is full) and
// keeps it; any other event takes the key's id out of the table, or answers a fresh one.
std::string correlation_id(std::string_view key, std::string_view event);
// Open activities of the calling thread (tests).
size_t open_correlation_ids();

}  // namespace diagnostic_bridge

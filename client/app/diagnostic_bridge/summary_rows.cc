/*
 * Drives a prepared query row by row and moves the parsed documents into one vector.
 */
#include "diagnostic_bridge/summary_rows.h"

namespace diagnostic_bridge {

std::vector<core::json::Value> summary_payload_rows(storage::Statement& query) {
  std::vector<core::json::Value> payloads;
  for (;;) {
    auto row = query.step();
    // A step error and the normal end share this exit.
    if (!row || !*row) break;
    if (query.column_type(0) != storage::ColumnType::Text) continue;
    if (auto parsed = core::json::parse(query.text_view(0))) payloads.push_back(std::move(*parsed));
  }
  return payloads;
}

}  // namespace diagnostic_bridge

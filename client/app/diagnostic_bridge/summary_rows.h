#pragma once
// The stored summary documents of a memo as the diagnostics bridge reads them.
#include <vector>

#include "core/json.h"
#include "storage/sqlite.h"

namespace diagnostic_bridge {

// Steps a one-column text query and parses each row's text as JSON, in row order. A row whose
// column is NULL, not text, or not valid JSON is skipped; a failing step ends the reading with
// the rows read so far. Never fails.
std::vector<core::json::Value> summary_payload_rows(storage::Statement& query);

}  // namespace diagnostic_bridge

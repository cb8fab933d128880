#pragma once
// The cloud index state of one recording, read from
// "SELECT enabled,epoch,active_generation,building_run FROM cloud_index_state WHERE memo_id=?1".
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace cloud_index {

inline constexpr const char* kStateObjectSql =
    "SELECT enabled,epoch,active_generation,building_run FROM cloud_index_state WHERE memo_id=?1";

// Binds the memo id to ?1 and reads the first row as {`active_generation`, `building_run`,
// `enabled`, `epoch`}: `enabled` true for any non-zero integer, the two texts null for NULL. No
// row is "Query returned no rows"; a wrong parameter count or column type fails with the binding's
// error.
core::Result<core::json::Value> state_object_from_row(storage::Statement& stmt, std::string_view memo_id);

}  // namespace cloud_index

#pragma once
// The version whose what's-new note the user last saw: the records row (kind "whats_new", id
// "state"). Damaged content reads as "nothing seen"; only a failing query is an error.
#include <optional>
#include <string>

#include "core/error.h"
#include "storage/sqlite.h"

namespace workspace {

// The caller holds the writer lock.
core::Result<std::optional<std::string>> read_whats_new_seen_version(storage::Connection& conn);

}  // namespace workspace

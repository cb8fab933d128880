#pragma once
// Small edits of one loaded recording, in memory: details (title, folder, star, notes), the
// bookmark list and the restore from Trash. Each answers a refusal text and leaves the object as it
// was, or succeeds and leaves the save to the request handler.
#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace workspace {

inline constexpr size_t kMaxNotesCharacters = 100'000;
inline constexpr size_t kMaxBookmarks = 126;

core::Status apply_detail_edit(storage::Connection& conn, core::json::Value& memo,
                               const core::json::Value& body);
core::Status apply_bookmarks(core::json::Value& memo, const core::json::Value& body);
core::Status apply_restore(storage::Connection& conn, core::json::Value& memo);

}  // namespace workspace

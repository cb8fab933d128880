#include "workspace/detail_edits.h"

#include "core/unicode.h"
#include "processing_status/busy_status.h"
#include "workspace/record_access.h"
#include "workspace_database/record_store.h"

namespace workspace {

using core::json::member;
using core::json::Value;

core::Status apply_detail_edit(storage::Connection& conn, Value& memo, const Value& body) {
  // Every member is checked before any is applied, so a refusal leaves the object untouched.
  Value next = memo;
  if (body.is_object() && body.contains("title"))
    next["title"] = TRY(workspace_database::validate_name_field(body, "title"));
  if (auto folder = core::json::as_string(member(body, "folder_id"))) {
    TRY(ensure_folder_exists(conn, *folder));
    next["folder_id"] = std::string(*folder);
  }
  if (member(body, "starred").is_boolean()) next["starred"] = member(body, "starred");
  if (auto notes = core::json::as_string(member(body, "notes"))) {
    if (core::unicode::scalar_count(*notes) > kMaxNotesCharacters) return core::fail("Notes are too long");
    next["notes"] = std::string(*notes);
  }
  memo = std::move(next);
  return {};
}

core::Status apply_bookmarks(Value& memo, const Value& body) {
  const Value& bookmarks = member(body, "bookmarks");
  if (!bookmarks.is_array()) return core::fail("Invalid bookmark format");
  if (bookmarks.size() > kMaxBookmarks) return core::fail("Too many bookmarks");
  memo["bookmarks"] = bookmarks;
  return {};
}

core::Status apply_restore(storage::Connection& conn, Value& memo) {
  Value next = memo;
  next["deleted_at"] = nullptr;
  if (auto folder = core::json::as_string(member(next, "folder_id")); folder && !folder->empty()) {
    auto found = TRY(workspace_database::find_record(conn, "folder", *folder));
    if (!found) next["folder_id"] = "";
  }
  next.erase("trashed_folder_name");
  next.erase("trash_observation");
  const Value& previous = member(next, "previous_status");
  const auto previous_text = core::json::as_string(previous);
  // A recording the move to Trash stopped keeps "cancelled" with `processing_stopped`: the start-up
  // recovery takes such work up again, so the status comes back as it was.
  if (next.contains("previous_status") && !pipeline::is_busy_status(previous_text.value_or("")))
    next["status"] = previous;
  else
    next["status"] = "draft";
  memo = std::move(next);
  return {};
}

}  // namespace workspace

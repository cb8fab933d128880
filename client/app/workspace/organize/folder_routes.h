#pragma once
// The folder routes ("workspaces" in the interface) and the preferences route of the request
// handler. Each runs on the connection the handler holds under the writer lock.
//
// Folders are records of kind "folder" {id, name}, names unique byte for byte. Deleting one moves
// its live recordings out and records its name on the trashed ones.
//
// The preferences route reads and writes the stored document unchanged (no defaults filled in).
// Only a missing record answers with the starting document; any other load failure is answered as
// an error, so a busy or damaged database never has the user's settings replaced by defaults.
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace workspace {

using core::json::Value;

inline constexpr std::string_view kFolderNameTaken = "A workspace with this name already exists";
inline constexpr std::string_view kTemplateUnavailable = "Choose an available summary template";
inline constexpr std::string_view kSummaryLanguageUnavailable = "Choose an available summary language";

bool folder_name_taken(const std::vector<Value>& folders, std::string_view name);
// `segments`: the request path split at '/' (folders, {folder id}).
bool folder_name_taken_by_other(const std::vector<Value>& folders, const std::vector<std::string>& segments,
                                std::string_view name);

// GET folders: {"folders": [...]} newest first.
core::Result<Value> list_folders(storage::Connection& conn);
// POST folders.
core::Result<Value> create_folder(storage::Connection& conn, const Value& body);
// PATCH folders/{id}: `folder` is the record the handler loaded.
core::Result<Value> rename_folder(storage::Connection& conn, Value folder,
                                  const std::vector<std::string>& segments, const Value& body);
// DELETE folders/{id}: {"ok": true}.
core::Result<Value> delete_folder_route(storage::Connection& conn, const Value& folder,
                                        std::string_view folder_id);

// The whole path "preferences": PUT merges `templates`, `default_summary_template`,
// `default_summary_language` and `trash_retention_days`; every other method reads.
core::Result<Value> preferences_route(storage::Connection& conn, std::string_view method, const Value& body);

}  // namespace workspace

/*
 * Answers the folder and preferences requests on a connection the caller supplies. Folder writes
 * validate the name, list the stored folders and compare names before saving, so the caller's lock
 * must span the whole call for names to stay unique. Preferences are loaded, merged in a local
 * copy and stored once at the end, so a refused member leaves the stored document as it was.
 */
#include "workspace/organize/folder_routes.h"

#include "core/uuid.h"
#include "trash/retention.h"
#include "workspace/imports/import_memo.h"
#include "workspace/record_access.h"
#include "workspace/settings_route.h"
#include "workspace_database/load_record.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/record_store.h"

namespace workspace {

namespace {

// A missing or non-string name matches nothing, not even an empty `name`.
bool name_is(const Value& folder, std::string_view name) {
  auto n = core::json::as_string(core::json::member(folder, "name"));
  return n && *n == name;
}

Value starting_preferences() {
  core::json::Value v = Value::object();
  v["id"] = "preferences";
  v["locations"] = Value::array();
  v["templates"] = Value::array();
  v["upload_policy"] = "keep_both";
  return v;
}

// With no `canonical_template_id` hook in the catalogue, no template is recognised. The canonical
// id is only tested; the caller stores the id as it was given.
bool recognised_template(std::string_view id, const Value& prefs) {
  auto catalog = settings_catalog();
  return catalog->canonical_template_id && catalog->canonical_template_id(id, prefs);
}

}  // namespace

bool folder_name_taken(const std::vector<Value>& folders, std::string_view name) {
  for (const auto& f : folders)
    if (name_is(f, name)) return true;
  return false;
}

// The folder's own id is skipped, so keeping its present name is allowed: with segments
// {"folders", "f1"}, only folders other than "f1" can clash. Without a second segment every folder
// counts as another.
bool folder_name_taken_by_other(const std::vector<Value>& folders, const std::vector<std::string>& segments,
                                std::string_view name) {
  const std::string own = segments.size() > 1 ? segments[1] : std::string();
  for (const auto& f : folders) {
    auto id = core::json::as_string(core::json::member(f, "id"));
    bool same = id && segments.size() > 1 && *id == own;
    if (!same && name_is(f, name)) return true;
  }
  return false;
}

core::Result<Value> list_folders(storage::Connection& conn) {
  auto folders = TRY(workspace_database::list_records(conn, "folder"));
  Value out = Value::object();
  out["folders"] = Value(folders);
  return out;
}

core::Result<Value> create_folder(storage::Connection& conn, const Value& body) {
  std::string name = TRY(workspace_database::validate_name_field(body, "name"));
  auto folders = TRY(workspace_database::list_records(conn, "folder"));
  if (folder_name_taken(folders, name)) return core::fail(std::string(kFolderNameTaken));
  Value folder = {{"id", core::new_uuid_v4()}, {"name", name}};
  TRY(workspace_database::save_record(conn, "folder", folder));
  return folder;
}

// `folder` is a copy of the loaded record; its members other than the name are saved back as they
// were.
core::Result<Value> rename_folder(storage::Connection& conn, Value folder,
                                  const std::vector<std::string>& segments, const Value& body) {
  std::string name = TRY(workspace_database::validate_name_field(body, "name"));
  auto folders = TRY(workspace_database::list_records(conn, "folder"));
  if (folder_name_taken_by_other(folders, segments, name)) return core::fail(std::string(kFolderNameTaken));
  folder["name"] = name;
  TRY(workspace_database::save_record(conn, "folder", folder));
  return folder;
}

core::Result<Value> delete_folder_route(storage::Connection& conn, const Value& folder,
                                        std::string_view folder_id) {
  // A record without a string name can still be deleted; an empty name is passed on then.
  auto name = core::json::as_string(core::json::member(folder, "name"));
  TRY(delete_folder(conn, folder_id, name ? *name : std::string_view()));
  return Value{{"ok", true}};
}

core::Result<Value> preferences_route(storage::Connection& conn, std::string_view method, const Value& body) {
  auto loaded = workspace::load_record(conn, "preferences", "preferences");
  Value prefs;
  if (loaded) {
    prefs = std::move(*loaded);
  } else if (loaded.error().message == storage::kRecordNotFound) {
    prefs = starting_preferences();
  } else {
    return std::unexpected(loaded.error());
  }
  // Reading returns before any save, so a GET on a missing record does not store the starting
  // document.
  if (method != "PUT") return prefs;
  // Must precede the template check, which looks in `prefs`: one PUT can then add "custom-1" and
  // make it the default.
  if (body.is_object() && body.contains("templates")) prefs["templates"] = body["templates"];
  if (body.is_object() && body.contains("default_summary_template")) {
    auto t = core::json::as_string(body["default_summary_template"]);
    // A member that is present but null fails here too, so null cannot clear the default.
    if (!t || !recognised_template(*t, prefs)) return core::fail(std::string(kTemplateUnavailable));
    prefs["default_summary_template"] = body["default_summary_template"];
  }
  if (body.is_object() && body.contains("default_summary_language")) {
    auto l = core::json::as_string(body["default_summary_language"]);
    if (!l || !is_supported_summary_language(*l)) return core::fail(std::string(kSummaryLanguageUnavailable));
    prefs["default_summary_language"] = body["default_summary_language"];
  }
  // `set_retention` receives the merged document and takes the place of the plain save, so the
  // other members of the same PUT are stored with it or not at all.
  if (body.is_object() && body.contains("trash_retention_days")) {
    TRY(trash::set_retention(conn, prefs, body["trash_retention_days"]));
  } else {
    TRY(workspace_database::save_record(conn, "preferences", prefs));
  }
  return prefs;
}

}  // namespace workspace

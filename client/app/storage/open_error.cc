/*
 * Builds the errors that report a failed database open and turns them into user-facing text. A
 * SQLite failure enters through error_from_sqlite, which reduces the result code to a reason
 * string. database_error_dialog_text later picks the dialog body from the kind, that reason and
 * the presence of a backup name. The reason strings and the catalogue keys are plain text shared
 * between these functions, so a change of spelling in one place silently selects a different text
 * in another.
 */
#include "storage/open_error.h"

#include <sqlite3.h>

#include <fmt/format.h>

namespace storage {

// Leaves reason_code, detail and backup empty, since they belong to the other kind.
DatabaseOpenError DatabaseOpenError::schema_too_new(int32_t disk) {
  DatabaseOpenError e;
  e.kind = Kind::SchemaTooNew;
  e.disk = disk;
  e.supported = 1;
  return e;
}

DatabaseOpenError DatabaseOpenError::schema_too_new(int32_t disk, int32_t supported) {
  DatabaseOpenError e = schema_too_new(disk);
  e.supported = supported;
  return e;
}

// The reason code picks the dialog body as well as appearing in display_text, so it has to be a
// stable word and not free text. The detail is free text.
DatabaseOpenError DatabaseOpenError::migration_failed(std::string reason_code, std::string detail,
                                                      std::optional<std::string> backup) {
  DatabaseOpenError e;
  e.kind = Kind::MigrationFailed;
  e.reason_code = std::move(reason_code);
  e.detail = std::move(detail);
  e.backup = std::move(backup);
  return e;
}

std::string DatabaseOpenError::display_text() const {
  if (kind == Kind::SchemaTooNew) {
    return fmt::format("Workspace database schema v{} is newer than supported v{}. Please update Vesperlyn.", disk,
                       supported);
  }
  return fmt::format("Workspace database migration failed ({}): {}", reason_code, detail);
}

// Only the low byte of the code counts, so extended result codes fold into their primary one:
// SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY. The result carries no backup
// name.
DatabaseOpenError error_from_sqlite(const core::Error& error, int sqlite_code) {
  std::string reason;
  switch (sqlite_code & 0xff) {
    case SQLITE_BUSY: reason = "sqlite_busy"; break;
    case SQLITE_LOCKED: reason = "sqlite_locked"; break;
    case SQLITE_READONLY: reason = "sqlite_read_only"; break;
    // database_error_dialog_text compares against this exact string to choose the text about free
    // space.
    case SQLITE_FULL: reason = "disk_full"; break;
    default: reason = "migration_failed"; break;
  }
  return DatabaseOpenError::migration_failed(std::move(reason), error.message);
}

// The names in braces must match those that database_error_dialog_text passes for the same key,
// because an unmatched placeholder is shown to the user as it stands.
std::string english_dialog_text(std::string_view key) {
  // The English column of the locale catalogue for these keys, as shipped.
  if (key == "native.database.schemaTooNewTitle") return "Update Vesperlyn to open this library";
  if (key == "native.database.schemaTooNewBody")
    return "The database in this data directory ({path}) uses schema v{disk}, which was created by a newer "
           "version of Vesperlyn than this app supports (schema v{supported}). Install a newer version of "
           "Vesperlyn to open it safely.";
  if (key == "native.database.migrationFailedTitle") return "Could not upgrade the data directory";
  if (key == "native.database.migrationFailedBody")
    return "Vesperlyn could not upgrade the database in {path}. Your original data was preserved. Check the "
           "diagnostic logs or pre-upgrade backup ({backup}) in that folder before trying again.";
  if (key == "native.database.migrationFailedNoBackupBody")
    return "Vesperlyn could not upgrade the database in {path}. Your original data was preserved. Check the "
           "diagnostic logs before trying again.";
  if (key == "native.database.migrationDiskFullBody")
    return "Not enough free disk space to back up and upgrade the database in {path}. Free up space on this "
           "drive and launch Vesperlyn again.";
  if (key == "native.database.customLocationHint")
    return "You can switch back to the default data directory without deleting any files in your custom "
           "directory.";
  return std::string(key);
}

// With "{path}" at index i, the name is compared from i + 1, the closing brace is expected at i +
// 5, and i then moves on by 6. Checking for the brace keeps the name "disk" from matching
// "{disk2}". A lone brace or an unknown name is copied unchanged, and if a name is listed twice
// the first value wins.
std::string fill_placeholders(std::string text,
                              std::initializer_list<std::pair<std::string_view, std::string>> values) {
  // One pass, so a value that itself contains "{name}" (a folder path can) is never replaced again.
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    if (text[i] == '{') {
      for (const auto& [name, value] : values) {
        if (text.compare(i + 1, name.size(), name) == 0 && i + 1 + name.size() < text.size() &&
            text[i + 1 + name.size()] == '}') {
          out += value;
          i += name.size() + 2;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

DialogText database_error_dialog_text(const DatabaseOpenError& error, const std::filesystem::path& workspace_dir,
                                      bool custom_location, const DialogCatalogue& catalogue) {
  const std::string path = workspace_dir.string();
  DialogText out;
  if (error.kind == DatabaseOpenError::Kind::SchemaTooNew) {
    out.title = catalogue("native.database.schemaTooNewTitle");
    out.body = fill_placeholders(catalogue("native.database.schemaTooNewBody"),
                                 {{"path", path},
                                  {"disk", std::to_string(error.disk)},
                                  {"supported", std::to_string(error.supported)}});
  } else {
    out.title = catalogue("native.database.migrationFailedTitle");
    // Tested before the backup, so a full disk gets its own text even when a backup file exists;
    // its name is then not shown.
    if (error.reason_code == "disk_full") {
      out.body = fill_placeholders(catalogue("native.database.migrationDiskFullBody"), {{"path", path}});
    } else if (error.backup) {
      out.body = fill_placeholders(catalogue("native.database.migrationFailedBody"),
                                   {{"path", path}, {"backup", *error.backup}});
    } else {
      out.body = fill_placeholders(catalogue("native.database.migrationFailedNoBackupBody"), {{"path", path}});
    }
  }
  // Appended after the placeholders were filled, for both kinds of error, so a placeholder inside
  // the hint would stay unreplaced.
  if (custom_location) out.body += "\n\n" + catalogue("native.database.customLocationHint");
  return out;
}

}  // namespace storage

#include "storage/open_error.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "locale/catalogue.h"

namespace storage {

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

DatabaseOpenError error_from_sqlite(const core::Error& error, int sqlite_code) {
  std::string reason;
  switch (sqlite_code & 0xff) {
    case SQLITE_BUSY: reason = "sqlite_busy"; break;
    case SQLITE_LOCKED: reason = "sqlite_locked"; break;
    case SQLITE_READONLY: reason = "sqlite_read_only"; break;
    case SQLITE_FULL: reason = "disk_full"; break;
    default: reason = "migration_failed"; break;
  }
  return DatabaseOpenError::migration_failed(std::move(reason), error.message);
}

std::string english_dialog_text(std::string_view key) { return locale::translate("en", key); }

DialogText database_error_dialog_text(const DatabaseOpenError& error, const std::filesystem::path& workspace_dir,
                                      bool custom_location, const DialogCatalogue& catalogue) {
  const std::string path = workspace_dir.string();
  DialogText out;
  if (error.kind == DatabaseOpenError::Kind::SchemaTooNew) {
    out.title = catalogue("native.database.schemaTooNewTitle");
    out.body = locale::fill_placeholders(catalogue("native.database.schemaTooNewBody"),
                                         {{"path", path},
                                          {"disk", std::to_string(error.disk)},
                                          {"supported", std::to_string(error.supported)}});
  } else {
    out.title = catalogue("native.database.migrationFailedTitle");
    if (error.reason_code == "disk_full") {
      out.body = locale::fill_placeholders(catalogue("native.database.migrationDiskFullBody"), {{"path", path}});
    } else if (error.backup) {
      out.body = locale::fill_placeholders(catalogue("native.database.migrationFailedBody"),
                                           {{"path", path}, {"backup", *error.backup}});
    } else {
      out.body =
          locale::fill_placeholders(catalogue("native.database.migrationFailedNoBackupBody"), {{"path", path}});
    }
  }
  if (custom_location) out.body += "\n\n" + catalogue("native.database.customLocationHint");
  return out;
}

}  // namespace storage

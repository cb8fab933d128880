#pragma once
// Why the workspace database could not be opened, and the texts of the dialog that start-up shows
// for it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace storage {

struct DatabaseOpenError {
  enum class Kind { SchemaTooNew, MigrationFailed };
  Kind kind = Kind::MigrationFailed;
  int32_t disk = 0;       // SchemaTooNew: the file's version
  int32_t supported = 1;  // SchemaTooNew: the newest version this program reads
  std::string reason_code;            // MigrationFailed
  std::string detail;                 // MigrationFailed: the failure's message
  std::optional<std::string> backup;  // MigrationFailed: backup file name in the workspace folder

  static DatabaseOpenError schema_too_new(int32_t disk);
  // For a build whose newest version is not 1.
  static DatabaseOpenError schema_too_new(int32_t disk, int32_t supported);
  static DatabaseOpenError migration_failed(std::string reason_code, std::string detail,
                                            std::optional<std::string> backup = std::nullopt);

  // "Workspace database schema v2 is newer than supported v1. Please update Vesperlyn." or
  // "Workspace database migration failed ({reason_code}): {detail}".
  std::string display_text() const;
  bool operator==(const DatabaseOpenError&) const = default;
};

// The workspace's name for the same error: `found` is `disk`, `stage` is `reason_code` and
// `message` is `detail`; the display text is the one above.
using WorkspaceOpenError = DatabaseOpenError;

// MigrationFailed from a SQLite failure: the reason follows the primary result code (BUSY, LOCKED,
// READONLY, FULL; anything else, or 0 for a failure outside SQLite, is "migration_failed").
DatabaseOpenError error_from_sqlite(const core::Error& error, int sqlite_code);

// Gives the catalogue text of a "native.database.*" key in the user's language.
using DialogCatalogue = std::function<std::string(std::string_view key)>;
// The shipped English texts; unknown keys give the key itself.
std::string english_dialog_text(std::string_view key);

struct DialogText {
  std::string title;
  std::string body;
};
DialogText database_error_dialog_text(const DatabaseOpenError& error, const std::filesystem::path& workspace_dir,
                                      bool custom_location,
                                      const DialogCatalogue& catalogue = english_dialog_text);

// Replaces each "{name}" by its value.
std::string fill_placeholders(std::string text, std::initializer_list<std::pair<std::string_view, std::string>> values);

}  // namespace storage

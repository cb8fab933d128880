#pragma once
// Pre-migration backups of the workspace database: a full, transaction-consistent copy written
// beside `voice.sqlite3` before a migration run, and its removal once the migrated file has proved
// healthy (two counted opens and 7 days) or when the user permanently deletes a recording.
//
// Fault points: "storage.backup.vacuum", ".open", ".fsync", ".size", ".rename".
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "storage/sqlite.h"

namespace storage {

inline constexpr std::string_view kPreV1Backup = "voice.sqlite3.pre-v1.bak";
inline constexpr std::string_view kPreV1BackupTemp = "voice.sqlite3.pre-v1.bak.tmp";
inline constexpr std::string_view kResidualBackup = "voice.sqlite3.pre-v1-residual.bak";
inline constexpr std::string_view kResidualBackupTemp = "voice.sqlite3.pre-v1-residual.bak.tmp";
inline constexpr std::string_view kPreV1BackupKind = "pre_v1_backup";
inline constexpr std::string_view kResidualBackupKind = "pre_v1_residual_backup";
inline constexpr auto kBackupRetention = std::chrono::seconds(604'800);

inline constexpr std::string_view kBackupDiskFull = "disk_full";

// Writes the copy under `temp_name` and renames it to `final_name` (replacing an older one). The
// error is a fixed text or the SQLite or operating-system display text, with the reason code
// "disk_full" when SQLite or the system reported a full disk; no temporary file is left behind on
// failure. Rename retries wait on `clock` (at most about 2.25 s in all).
core::Status backup_database(const std::filesystem::path& dir, Connection& conn, std::string_view temp_name,
                             std::string_view final_name, const core::Clock& clock = core::real_clock());

// Removes both temporary names and their -wal, -shm and -journal side files; never fails.
void remove_backup_temp_files(const std::filesystem::path& dir);

// Removes one backup file (regular files only) and reports it as `database_backup_cleanup`.
void remove_backup_file(const std::filesystem::path& path, std::string_view kind, std::string_view reason_code);

// Removes both backups (reason `permanent_delete` from the trash).
void remove_pre_v1_backups(const std::filesystem::path& dir, std::string_view reason_code);

// Counts one healthy open and prunes expired backups; never fails.
void record_healthy_open(const std::filesystem::path& dir, Connection& conn,
                         const core::Clock& clock = core::real_clock());

}  // namespace storage

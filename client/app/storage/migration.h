#pragma once
// Bringing the workspace database to schema version 1 when the workspace opens.
//
//   version 0, `records` empty      -> schema created in one transaction
//   version 0, rows in `records`    -> backup "voice.sqlite3.pre-v1.bak", then stage v0_to_v1
//   version 1 with legacy memos     -> backup "voice.sqlite3.pre-v1-residual.bak", then
//                                      stage residual_recovery
//   version 1 lacking the newest memo_meta column -> column added and filled, then a plain open
//   version 1                       -> missing core objects created
//   version 2 or more, or negative  -> refused, file untouched
//
// A failed run rolls back its one transaction and leaves the backup in place.
//
// Fault points (tests): "storage.migrate.<step>" before each step of the run (begin, tables,
// snapshot_before, drop_legacy, count_source, count_meta, batch, record, delete_batch, indexes,
// count_remaining, snapshot_after, merge_edges, healthy_opens, schema_row, user_version, commit),
// "storage.upgrade_column.<step>" (begin, alter, batch, commit) and "storage.create.<step>" (begin,
// schema, commit). An injected ENOSPC reads as a full disk, EBUSY as a busy database.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/clock.h"
#include "storage/open_error.h"
#include "storage/sqlite.h"

namespace storage {

struct OpenOutcome {
  bool migrated = false;  // a migration run moved data in this call
};
using OpenResult = std::expected<OpenOutcome, DatabaseOpenError>;

struct MigrationCounts {
  uint64_t migrated = 0;
  uint64_t quarantined = 0;
};

struct MigrationEnv {
  const core::Clock* clock = &core::real_clock();
  // Free bytes for an unprivileged process on the file system of `dir`; nothing when unknown.
  std::function<std::optional<uint64_t>(const std::filesystem::path& dir)> free_space;
};

// `conn` is the writer connection on `dir`/voice.sqlite3 (or an in-memory database).
OpenResult open_or_migrate(const std::filesystem::path& dir, Connection& conn, const MigrationEnv& env = {});

std::expected<MigrationCounts, DatabaseOpenError> migrate_v0_to_v1(Connection& conn, int32_t version);

// 3 x bytes plus 16 MiB when bytes exceed 1 MiB, else 4 MiB; saturating.
uint64_t required_backup_space(uint64_t database_bytes);
// statvfs: available blocks times fragment size.
std::optional<uint64_t> statvfs_free_space(const std::filesystem::path& dir);

// Newer-rule of residual recovery: RFC 3339 instants when both parse, else byte order.
bool record_is_newer(std::string_view record_time, std::string_view existing_time);

}  // namespace storage

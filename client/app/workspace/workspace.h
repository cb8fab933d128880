#pragma once
// The open workspace: its directory, the one writer of `voice.sqlite3` and the read pool, owned
// for the life of the process.
//
// Opening, in this order; the first failure ends it and nothing later runs:
//   1. `uploads` (with parents)             7. Ask AI clip sweep (a failure is recorded, skipped)
//   2. writer connection, WAL, full sync     8. voiceprint key
//   3. storage::open_or_migrate              9. recovery of interrupted processing
//   4. subsystem tables, in OpenSteps order 10. a healthy open, unless this open migrated
//      (mcp_connections by the open itself) 11. the read pool
//   5. memory documents marked interrupted
//   6. merge staging and integrity fallback recovery (their failures are their own)
// A failed open keeps what the completed steps did and closes the connection.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "storage/migration.h"
#include "storage/open_error.h"
#include "workspace_database/read_pool.h"
#include "workspace_database/read_snapshots.h"
#include "workspace_database/writer.h"

namespace workspace {

inline constexpr const char* kDatabaseFileName = "voice.sqlite3";
inline constexpr const char* kUploadsFolderName = "uploads";
inline constexpr int kWriterBusyTimeoutMs = 10'000;

// Why an open failed. A schema or migration failure keeps its DatabaseOpenError unchanged, so
// start-up can show the database dialog; every other failure is a message.
struct OpenFailure {
  std::optional<storage::DatabaseOpenError> database;
  core::Error error;  // for a database failure, its display text

  static OpenFailure from_database(storage::DatabaseOpenError e);
  static OpenFailure from_error(core::Error e);
  const std::string& message() const { return error.message; }
};

template <class T>
using OpenResult = std::expected<T, OpenFailure>;

struct OpenOptions {
  const core::Clock* clock = &core::real_clock();
  storage::MigrationEnv migration;
};

class Workspace {
 public:
  static OpenResult<Workspace> open(const std::filesystem::path& dir, const OpenOptions& options = {});

  Workspace(Workspace&&) noexcept = default;
  Workspace& operator=(Workspace&&) noexcept = default;
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  workspace_database::WorkspaceWriter& writer() { return *writer_; }
  workspace_database::ReadPool& read_pool() { return *pool_; }
  workspace_database::SnapshotTarget snapshots() { return {*pool_, *writer_}; }
  // The key that seals this workspace's voiceprints (empty when no open step provides one).
  const std::string& voiceprint_key() const { return voiceprint_key_; }

 private:
  Workspace(std::filesystem::path dir, std::unique_ptr<workspace_database::WorkspaceWriter> writer,
            std::unique_ptr<workspace_database::ReadPool> pool)
      : dir_(std::move(dir)), writer_(std::move(writer)), pool_(std::move(pool)) {}

  std::filesystem::path dir_;
  std::unique_ptr<workspace_database::WorkspaceWriter> writer_;
  std::unique_ptr<workspace_database::ReadPool> pool_;
  std::string voiceprint_key_;
};

}  // namespace workspace

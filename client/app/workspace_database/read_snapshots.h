#pragma once
// Read snapshots: one typed read of the workspace database on a pooled read connection, so the
// read neither waits for the writer nor holds it.
//
//   light  (frequent reads): a pool refusal falls back to the writer, except the re-entrancy
//          refusal, so a thread that holds the writer never waits for itself.
//   heavy  (long reads): never touches the writer; a refusal is the error, its text the reason code
//          ("read_pool_saturated", ...).
//   heavy read transaction: a heavy snapshot inside "BEGIN DEFERRED;" ... "COMMIT;".
//
// A failed read marks its pooled connection for the health check, and for closing when it left a
// transaction open. A snapshot holds at most one connection at a time, on the calling thread.
//
// Reads owned by subsystems not listed below (preferences, cloud connections, chat history, import
// batches, the memo list, the scope lists) run through these templates with their own read.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"
#include "workspace_database/memo_queries.h"
#include "workspace_database/read_pool.h"
#include "workspace_database/writer.h"

namespace workspace_database {

inline constexpr std::string_view kStoppedByUser = "Stopped by user";
inline constexpr std::string_view kBusyKey = "native.error.busy";
inline constexpr std::string_view kBusyEnglish = "Vesperlyn is busy, please try again in a moment";
inline constexpr auto kRetryPause = std::chrono::milliseconds(100);
inline constexpr int kRetryPauseRounds = 15;
inline constexpr uint64_t kInventoryMetaLimit = 8'388'608;
inline constexpr std::string_view kOversizedNotice = "A recording snapshot exceeded the 8 MiB read limit and was omitted";
inline constexpr std::string_view kPendingDeletionNotice = "A recording pending permanent deletion was omitted";

// What a snapshot reads from: the workspace's pool and its writer.
struct SnapshotTarget {
  ReadPool& pool;
  WorkspaceWriter& writer;
};

template <class T>
using SnapshotRead = std::function<core::Result<T>(storage::Connection&)>;

namespace detail {
// The read failed on a pooled connection: verify it, and close it when a transaction is still open.
void mark_failed(PooledReadConnection& conn);
// The writer path of a light snapshot after `refusal`; an error when the refusal was the
// re-entrancy guard or the writer is poisoned. The lock carries this file's own call site.
core::Result<WriterGuard> light_fallback(SnapshotTarget db, const PoolRefusal& refusal, std::source_location site);
core::Error heavy_refusal(SnapshotTarget db, const PoolRefusal& refusal, std::source_location site);
// "BEGIN DEFERRED;" on the connection, the read, "COMMIT;"; a rollback after a failed read/commit.
core::Status run_in_read_transaction(storage::Connection& conn, const std::function<core::Status()>& read);
bool is_transient_refusal(std::string_view message);
// 15 rounds of (cancel check, 100 ms sleep) and one more check; false when cancelled.
bool pause_before_retry(const core::Clock& clock, const std::atomic<bool>* cancel);
}  // namespace detail

template <class T>
core::Result<T> light_snapshot(SnapshotTarget db, const SnapshotRead<T>& read,
                               std::source_location site = std::source_location::current()) {
  Checkout checkout = checkout_read_connection(db.pool, false, site);
  if (checkout) {
    core::Result<T> result = read(checkout->connection());
    if (!result) detail::mark_failed(*checkout);
    return result;
  }
  WriterGuard guard = TRY(detail::light_fallback(db, checkout.error(), site));
  return read(guard.connection());
}

template <class T>
core::Result<T> heavy_snapshot(SnapshotTarget db, const SnapshotRead<T>& read,
                               std::source_location site = std::source_location::current()) {
  Checkout checkout = checkout_read_connection(db.pool, true, site);
  if (!checkout) return core::fail(detail::heavy_refusal(db, checkout.error(), site));
  core::Result<T> result = read(checkout->connection());
  if (!result) detail::mark_failed(*checkout);
  return result;
}

template <class T>
core::Result<T> heavy_read_transaction(SnapshotTarget db, const SnapshotRead<T>& read,
                                       std::source_location site = std::source_location::current()) {
  Checkout checkout = checkout_read_connection(db.pool, true, site);
  if (!checkout) return core::fail(detail::heavy_refusal(db, checkout.error(), site));
  std::optional<T> value;
  core::Status status = detail::run_in_read_transaction(checkout->connection(), [&]() -> core::Status {
    value.emplace(TRY(read(checkout->connection())));
    return {};
  });
  if (!status) {
    detail::mark_failed(*checkout);
    return core::fail(status.error());
  }
  return std::move(*value);
}

// The locale text of "native.error.busy" for the three transient refusals; other texts unchanged.
using LocaleText = std::function<std::string(std::string_view key)>;
std::string read_pool_error(std::string_view message, const LocaleText& translate = {});

// Runs `snapshot`; after a transient refusal ("read_pool_backoff", "read_pool_open_failed",
// "read_pool_saturated") waits 15 x 100 ms and tries once more. With a cancel flag, a set flag
// during the wait ends it with "Stopped by user" and no retry. The retry's failure goes through
// read_pool_error.
template <class T>
core::Result<T> retry_snapshot(const std::function<core::Result<T>()>& snapshot, const std::atomic<bool>* cancel,
                               const core::Clock& clock = core::real_clock(), const LocaleText& translate = {}) {
  core::Result<T> first = snapshot();
  if (first || !detail::is_transient_refusal(first.error().message)) return first;
  if (!detail::pause_before_retry(clock, cancel)) return core::fail(std::string(kStoppedByUser));
  core::Result<T> second = snapshot();
  if (!second) return core::fail(read_pool_error(second.error().message, translate));
  return second;
}

// --- Members with their own reads (Part of the storage queries).

core::Result<std::vector<std::string>> read_merged_memos_waiting_for_speakers(
    SnapshotTarget db, std::source_location site = std::source_location::current());
core::Result<std::vector<std::string>> read_recorder_memos_for_ai(
    SnapshotTarget db, std::source_location site = std::source_location::current());
// The memo as stored (undecorated), or nothing.
core::Result<std::optional<core::json::Value>> read_memo_snapshot(
    SnapshotTarget db, std::string_view memo_id, std::source_location site = std::source_location::current());
core::Result<std::vector<std::string>> read_reconstruction_devices(
    SnapshotTarget db, std::source_location site = std::source_location::current());
core::Result<std::vector<core::json::Value>> read_recorder_history(
    SnapshotTarget db, std::source_location site = std::source_location::current());
// An empty device id lists every device.
core::Result<std::vector<std::string>> read_silence_filtered_memos(
    SnapshotTarget db, std::string_view device_id, std::source_location site = std::source_location::current());
core::Result<std::vector<std::string>> read_reconstruction_folders(
    SnapshotTarget db, std::string_view device_id, std::source_location site = std::source_location::current());
core::Result<std::vector<storage::MemoSourcePath>> read_recorder_source_memo_paths(
    SnapshotTarget db, std::string_view identity, std::string_view sha256,
    std::source_location site = std::source_location::current());

// Heavy: the live memos of a device folder with open reconstruction work as stored (undecorated),
// newest first; a memo that fails to load is left out.
core::Result<std::vector<core::json::Value>> read_device_folder_memo_ids(
    SnapshotTarget db, std::string_view device_id, std::string_view folder_id,
    std::source_location site = std::source_location::current());

struct DiagnosticsInventory {
  std::vector<std::string> included;
  std::vector<std::string> notices;
  std::vector<std::string> pending_deletion;
  bool operator==(const DiagnosticsInventory&) const = default;
};
// The export's scope test: memo id and the memo's time (`updated_at`, else `created_at`), if any.
using DiagnosticScope = std::function<bool(std::string_view id, std::optional<core::Clock::WallTime> time)>;
// Heavy. Oversized metas become one notice each (before the scope is asked); purging memos in
// scope go to `pending_deletion` with a notice; the rest in scope are included.
core::Result<DiagnosticsInventory> read_diagnostics_inventory(
    SnapshotTarget db, const DiagnosticScope& scope, std::source_location site = std::source_location::current());

}  // namespace workspace_database

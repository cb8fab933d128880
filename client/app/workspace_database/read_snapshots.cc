/*
 * Turns a refused or failed pool checkout into a fallback, a logged error or a retry, and runs the
 * typed memo, recorder and diagnostics reads on top of that. The short reads go through `light`,
 * where a refused checkout may end up on the writer; the folder memo read and the diagnostics
 * inventory call `heavy_snapshot`, where a refusal becomes the error. Reason codes travel as the
 * whole error message, which is how the retry helpers recognise them later. Nothing is kept here
 * between calls: the pool and the writer in `SnapshotTarget` are the shared state.
 */
#include "workspace_database/read_snapshots.h"

#include "core/time.h"
#include "workspace_database/memo_projections.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/record_store.h"

namespace workspace_database {

namespace detail {

void mark_failed(PooledReadConnection& conn) {
  conn.set_verify();
  // A connection returned with its transaction open would hand the next checkout an old view of
  // the data, and its "BEGIN" would fail.
  if (conn.connection().in_transaction()) conn.set_discard();
}

core::Result<WriterGuard> light_fallback(SnapshotTarget db, const PoolRefusal& refusal, std::source_location site) {
  // A thread holding the writer would wait for itself: a disabled pool refuses before it asks.
  if (refusal.reason_code == "read_pool_reentrant_guard" || db.writer.held_by_this_thread()) {
    log_access_outcome(db.pool, false, refusal, "refused", site);
    return core::fail(refusal.reason_code);
  }
  // Logged before the writer is locked, so the event is written without holding the writer and
  // also when the lock then fails.
  log_access_outcome(db.pool, false, refusal, "primary_fallback", site);
  return lock_writer_checked(db.writer);
}

core::Error heavy_refusal(SnapshotTarget db, const PoolRefusal& refusal, std::source_location site) {
  log_access_outcome(db.pool, true, refusal, "refused", site);
  return core::Error(refusal.reason_code);
}

// A failed "BEGIN" returns before `read` runs. The deferred transaction takes its view of the
// database at the first query, so all queries inside `read` see the same data.
core::Status run_in_read_transaction(storage::Connection& conn, const std::function<core::Status()>& read) {
  TRY(conn.exec("BEGIN DEFERRED;"));
  core::Status status = read();
  if (status) status = conn.exec("COMMIT;");
  // SQLite ends the transaction itself on some errors, and a "ROLLBACK" without one would fail,
  // hence the check. Its result is dropped so the caller gets the first error; if the transaction
  // stays open, `mark_failed` has the connection closed.
  if (!status && conn.in_transaction()) (void)conn.exec("ROLLBACK;");
  return status;
}

// Compares the whole text, so a prefix added to the reason code in `light_fallback` or
// `heavy_refusal` would stop the retry. The re-entrancy refusal is absent because waiting on the
// same thread cannot clear it.
bool is_transient_refusal(std::string_view message) {
  return message == "read_pool_backoff" || message == "read_pool_open_failed" || message == "read_pool_saturated";
}

// Without a flag the full 1.5 s passes and the result is true. A flag set during a sleep is seen
// when that sleep ends, after about 100 ms at most.
bool pause_before_retry(const core::Clock& clock, const std::atomic<bool>* cancel) {
  auto cancelled = [&] { return cancel != nullptr && cancel->load(std::memory_order_acquire); };
  for (int round = 0; round < kRetryPauseRounds; ++round) {
    if (cancelled()) return false;
    clock.sleep_for(kRetryPause);
  }
  return !cancelled();
}

}  // namespace detail

std::string read_pool_error(std::string_view message, const LocaleText& translate) {
  if (!detail::is_transient_refusal(message)) return std::string(message);
  // An empty `translate` tests false, which selects the English text.
  return translate ? translate(kBusyKey) : std::string(kBusyEnglish);
}

namespace {

template <class T, class F>
core::Result<T> light(SnapshotTarget db, std::source_location site, F&& read) {
  // `site` is passed on explicitly; the default argument would record this helper instead of the
  // real caller. Lambdas may capture by reference because the read finishes before this returns.
  return light_snapshot<T>(db, SnapshotRead<T>(std::forward<F>(read)), site);
}

// Missing and unparsable text both give nothing, so a caller can try another field.
std::optional<core::Clock::WallTime> stamp(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = core::parse_rfc3339(*text);
  if (!parsed) return std::nullopt;
  return std::chrono::time_point_cast<core::Clock::WallTime::duration>(*parsed);
}

}  // namespace

using Ids = std::vector<std::string>;

core::Result<Ids> read_merged_memos_waiting_for_speakers(SnapshotTarget db, std::source_location site) {
  return light<Ids>(db, site, [](storage::Connection& c) { return storage::list_merged_memos_waiting_for_speakers(c); });
}

core::Result<Ids> read_recorder_memos_for_ai(SnapshotTarget db, std::source_location site) {
  return light<Ids>(db, site, [](storage::Connection& c) { return storage::list_recorder_memos_for_ai(c); });
}

core::Result<std::optional<Value>> read_memo_snapshot(SnapshotTarget db, std::string_view memo_id,
                                                      std::source_location site) {
  return light<std::optional<Value>>(db, site, [&](storage::Connection& c) { return find_record(c, "memo", memo_id); });
}

core::Result<Ids> read_reconstruction_devices(SnapshotTarget db, std::source_location site) {
  return light<Ids>(db, site, [](storage::Connection& c) { return storage::list_reconstruction_devices(c); });
}

core::Result<std::vector<Value>> read_recorder_history(SnapshotTarget db, std::source_location site) {
  return light<std::vector<Value>>(db, site,
                                   [](storage::Connection& c) { return list_records(c, "recorder_history"); });
}

core::Result<Ids> read_silence_filtered_memos(SnapshotTarget db, std::string_view device_id,
                                              std::source_location site) {
  return light<Ids>(db, site,
                    [&](storage::Connection& c) { return storage::list_silence_filtered_memos(c, device_id); });
}

core::Result<Ids> read_reconstruction_folders(SnapshotTarget db, std::string_view device_id,
                                              std::source_location site) {
  return light<Ids>(db, site,
                    [&](storage::Connection& c) { return storage::list_reconstruction_folders(c, device_id); });
}

core::Result<std::vector<storage::MemoSourcePath>> read_recorder_source_memo_paths(SnapshotTarget db,
                                                                                   std::string_view identity,
                                                                                   std::string_view sha256,
                                                                                   std::source_location site) {
  return light<std::vector<storage::MemoSourcePath>>(db, site, [&](storage::Connection& c) {
    return storage::list_recorder_source_memo_paths(c, identity, sha256);
  });
}

core::Result<std::vector<Value>> read_device_folder_memo_ids(SnapshotTarget db, std::string_view device_id,
                                                             std::string_view folder_id, std::source_location site) {
  return heavy_snapshot<std::vector<Value>>(
      db,
      [&](storage::Connection& c) -> core::Result<std::vector<Value>> {
        Ids ids = TRY(storage::list_reconstruction_folder_memos(c, device_id, folder_id));
        // As stored, not decorated: the reconstruction compares a job's sources (their segments
        // among them) with the stored memos, and the decorations change segments.
        std::vector<Value> memos;
        for (const auto& id : ids) {
          auto memo = storage::load_memo(c, id);
          // The outer test is for a failed load, the inner for a memo that no longer exists, which
          // can happen because list and loads share no transaction here. Neither fails the
          // snapshot.
          if (memo && *memo) memos.push_back(std::move(**memo));
        }
        return memos;
      },
      site);
}

core::Result<DiagnosticsInventory> read_diagnostics_inventory(SnapshotTarget db, const DiagnosticScope& scope,
                                                              std::source_location site) {
  return heavy_snapshot<DiagnosticsInventory>(
      db,
      [&](storage::Connection& c) -> core::Result<DiagnosticsInventory> {
        auto rows = TRY(storage::list_memo_inventory(c));
        DiagnosticsInventory inventory;
        for (const auto& row : rows) {
          if (row.oversized) {
            inventory.notices.emplace_back(kOversizedNotice);
            continue;
          }
          auto time = stamp(row.updated_at);
          // Also used when `updated_at` is present but unparsable. If both fail, the scope is
          // asked with no time and decides alone.
          if (!time) time = stamp(row.created_at);
          if (!scope(row.id, time)) continue;
          if (row.purging) {
            inventory.pending_deletion.push_back(row.id);
            // Notices carry no id and are not merged: two purging memos in scope and one oversized
            // row give three notices.
            inventory.notices.emplace_back(kPendingDeletionNotice);
          } else {
            inventory.included.push_back(row.id);
          }
        }
        return inventory;
      },
      site);
}

}  // namespace workspace_database

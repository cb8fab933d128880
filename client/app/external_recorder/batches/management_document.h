#pragma once
// The recorder management document: the one durable JSON document of the recorder (import
// batches and their items, verified computer copies, per-device sync records, the confirmed
// recorder, reconstruction state, preferences), one row of `records`, cached here.
//
// States of one run: default cached (no row, nothing stored until the first update) or loaded
// and normalised at start (load_at_start) -> every update stores the whole document and then
// republishes the live state. A load that fails puts its text in the live state's
// `management_error`; from then on every update is refused and the stored row is never touched.
//
// Lock order: the live-state lock alone (the refusal check), then the document lock, then the
// workspace writer lock inside it; publication after the document lock is released. Not
// re-entrant: an operation must not update or read the document again. A publication may run on a
// thread that holds the writer, so its projection never takes the document lock (peek): it reads
// the last stored document under a lock of its own, taken last.
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/poison_mutex.h"
#include "external_recorder/recorder_service.h"
#include "storage/sqlite.h"
#include "workspace_database/read_pool.h"
#include "workspace_database/read_snapshots.h"
#include "workspace_database/writer.h"

namespace external_recorder::batches {

inline constexpr const char* kManagementRecordId = "recorder-management";
inline constexpr const char* kManagementKind = "recorder_management";
inline constexpr const char* kHistoryKind = "recorder_history";
inline constexpr const char* kDeletedMemoKind = "recorder_deleted_memo";
inline constexpr const char* kReceiptMigration = "pr7-receipt-v1";
inline constexpr const char* kUnsafeStateText =
    "Recorder state could not be loaded safely; existing progress was preserved";
inline constexpr const char* kUnsupportedFormatText =
    "Recorder queue format is unsupported; existing progress was preserved";
inline constexpr const char* kAppClosedText = "The app closed. Resume this batch when ready.";
inline constexpr const char* kNoWorkspaceText = "The workspace is not open";

core::json::Value default_management_document();

// Checks the stored form (items already put back from their rows), turns interrupted work back into resumable work, migrates imported
// items into history records and stores the document, all on `conn` inside the caller's
// transaction. On a format failure nothing is written.
core::Status normalize_management_document(storage::Connection& conn, core::json::Value& document);

// The change of one update: works on the copy; a failure discards it. Its value is the update's.
using DocumentOperation = std::function<core::Result<core::json::Value>(core::json::Value& document)>;

class ManagementDocument {
 public:
  using WriterSource = std::function<workspace_database::WorkspaceWriter*()>;
  using ReadPoolSource = std::function<workspace_database::ReadPool*()>;
  ManagementDocument(std::shared_ptr<RecorderService> service, WriterSource writer, ReadPoolSource read_pool = {});

  // Once per run, at service start. The load may run on another thread: begin_loading first makes
  // updates and readers wait for it (a load that never runs leaves the state unsafe).
  // The returned promise belongs to the load: dropped unfulfilled, the state stays unsafe.
  std::shared_ptr<std::promise<void>> begin_loading();
  void load_at_start(std::shared_ptr<std::promise<void>> loading = nullptr);
  core::Result<core::json::Value> update(const DocumentOperation& operation);
  // An update that changes one item of the first batch with `batch_id` (its first item with
  // `item_id`). A batch or item that is not found changes nothing and is still stored and published.
  core::Status update_item(std::string_view batch_id, std::string_view item_id,
                           const std::function<void(core::json::Value& item)>& change);
  // A copy of what `read` gives from the cached document (never the database).
  template <class F>
  auto read(F&& read) -> std::invoke_result_t<F&, const core::json::Value&> {
    (void)wait_loaded();
    auto guard = mu_.lock();
    if (!guard) return read(core::json::Value::object());
    return read(static_cast<const core::json::Value&>(*cached_));
  }
  // The same, failing with the lock's text when an earlier holder failed inside it.
  template <class F>
  auto read_checked(F&& read) -> core::Result<std::invoke_result_t<F&, const core::json::Value&>> {
    (void)wait_loaded();
    auto guard = TRY(mu_.lock());
    return read(static_cast<const core::json::Value&>(*cached_));
  }
  // The same without waiting: none while a load runs or the lock is unusable. For readers that
  // may run inside a publication (the load itself publishes), also on a thread that holds the
  // workspace writer: the document lock is not taken, since an update holds it while it waits for
  // the writer. The document read is the last one stored, as an update that has not yet stored
  // leaves it.
  template <class F>
  auto peek(F&& read) -> std::optional<std::invoke_result_t<F&, const core::json::Value&>> {
    {
      std::lock_guard lock(loading_mu_);
      if (loaded_.valid() && loaded_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return std::nullopt;
    }
    if (mu_.poisoned()) return std::nullopt;
    std::shared_ptr<const core::json::Value> stored;
    {
      std::lock_guard lock(cached_mu_);
      stored = cached_;
    }
    return read(static_cast<const core::json::Value&>(*stored));
  }
  core::json::Value cached_copy() {
    return read([](const core::json::Value& d) { return d; });
  }
  const std::shared_ptr<RecorderService>& service() const { return service_; }
  // The workspace's writer for work beside the document; null when no workspace is open.
  workspace_database::WorkspaceWriter* writer() const { return writer_ ? writer_() : nullptr; }
  // The same workspace's read connections, for long reads that must not take the writer.
  workspace_database::ReadPool* read_pool() const { return read_pool_ ? read_pool_() : nullptr; }

 private:
  // False when a started load never finished.
  bool wait_loaded();

  std::shared_ptr<RecorderService> service_;
  std::mutex loading_mu_;
  std::shared_future<void> loaded_;  // guarded by loading_mu_; invalid: nothing to wait for
  WriterSource writer_;
  ReadPoolSource read_pool_;
  // Replaces the cached document; the caller holds mu_.
  void replace_cached(core::json::Value document);

  core::PoisonableMutex mu_;
  // Replaced under mu_ and cached_mu_ both, read under either; never changed in place, so a
  // reader keeps its copy of the pointer. cached_mu_ is taken last and nothing is taken under it.
  std::mutex cached_mu_;
  std::shared_ptr<const core::json::Value> cached_;
};

// A light snapshot of the document's workspace: a pooled read connection beside the writer, the
// writer only when the pool refuses (or the workspace was opened without one).
template <class T>
core::Result<T> light_workspace_read(const ManagementDocument& document, const workspace_database::SnapshotRead<T>& read,
                                     std::source_location site = std::source_location::current()) {
  workspace_database::WorkspaceWriter* writer = document.writer();
  if (writer == nullptr) return core::fail(kNoWorkspaceText);
  if (workspace_database::ReadPool* pool = document.read_pool())
    return workspace_database::light_snapshot<T>({*pool, *writer}, read, site);
  auto guard = TRY(workspace_database::lock_writer_checked(*writer, site));
  return read(guard.connection());
}

// The first batch whose `id` is that text, as a copy.
std::optional<core::json::Value> find_batch(ManagementDocument& document, std::string_view batch_id);
// A copy of the stored per-device records (`devices`), an empty object when there are none.
core::json::Value devices_snapshot(ManagementDocument& document);
// The device's stored automatic-summary choice; none when it stored no boolean.
std::optional<bool> device_auto_summarize(ManagementDocument& document, std::string_view device_id);

}  // namespace external_recorder::batches

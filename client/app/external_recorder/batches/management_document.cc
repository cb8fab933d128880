/*
 * Loads, repairs, caches and updates the recorder's management document. At start the stored row
 * is read, completed and normalised in one transaction, and the result becomes the cache; with no
 * row the default document stays. An update then works on a copy of the cache, stores it, swaps it
 * in and republishes the live state, so the cache follows the database and not the other way
 * round. Readers and updates first wait for an announced load. Lookups at the end return copies,
 * which stay valid after the lock is released.
 */
#include "external_recorder/batches/management_document.h"

#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "external_recorder/batches/document_rows.h"
#include "external_recorder/sync/manual_results.h"
#include "workspace_database/record_store.h"

namespace external_recorder::batches {

using core::json::Value;

namespace {

// The JSON type matters as well as the value: 1 passes, while 1.0, "1" and true do not.
bool is_integer_one(const Value& v) { return v.is_number_integer() && v.get<int64_t>() == 1; }

// `devices` and `reconstruction` are not required here, because normalisation supplies them as
// empty objects when they are missing.
bool format_supported(const Value& document) {
  return document.is_object() && is_integer_one(core::json::member(document, "version")) &&
         core::json::member(document, "batches").is_array() && core::json::member(document, "copies").is_object();
}

// Brings a batch to a state that can be resumed after a restart. A "running" batch with an item
// whose download was "running" becomes a "paused" batch with a "pending" item.
void normalize_batch(Value& batch) {
  if (!batch.is_object()) return;
  batch["cleanup_recovery_blocked"] = true;
  const Value& status = core::json::member(batch, "status");
  // Kept as a bool because `status` refers into the batch and is overwritten further down.
  const bool running = core::json::text_is(status, "running");
  if (running || core::json::text_is(status, "paused")) {
    batch["manual_recovery_required"] = true;
    batch["paused_for_manual"] = false;
    batch["paused_for_fence"] = false;
  }
  if (running) {
    batch["status"] = "paused";
    batch["error"] = kAppClosedText;
  }
  auto items = batch.find("items");
  if (items == batch.end() || !items->is_array()) return;
  for (Value& item : *items) {
    if (!item.is_object()) continue;
    // Applies to items of every batch, whatever the batch's own status. `cleanup_status` is
    // deliberately not in the list: an "unknown" deletion must not turn into work to repeat.
    for (const char* member : {"download_status", "import_status"})
      if (auto it = item.find(member); it != item.end() && core::json::text_is(*it, "running")) *it = "pending";
  }
}

// One imported item into its history record (and the deletion record and the recording's source
// members); items already migrated, or without identity or source hash, are passed over.
core::Status migrate_item(storage::Connection& conn, const Value& document, const Value& batch, const Value& item) {
  if (!item.is_object() || !core::json::text_is(core::json::member(item, "import_status"), "imported"))
    return {};
  const auto identity = core::json::as_string(core::json::member(item, "identity"));
  if (!identity) return {};
  const Value* copy = &core::json::member(item, "copy");
  // An item without a copy of its own falls back to the document's `copies`, looked up by
  // identity.
  if (!copy->is_object()) copy = &core::json::member(core::json::member(document, "copies"), *identity);
  const Value& source_copy = core::json::member(*copy, "source_copy");
  const auto sha256 = core::json::as_string(core::json::member(source_copy, "sha256"));
  if (!sha256) return {};
  // Identity and source hash together name the recording: identity "a" with hash "ff" gives
  // "a:ff". The same identity with other content gets a history record of its own.
  const std::string key = std::string(*identity) + ":" + std::string(*sha256);
  // Every load runs the migration over all items again; an existing record ends it here, so later
  // loads do not rewrite history or the memo.
  if (auto existing = workspace_database::find_record(conn, kHistoryKind, key); existing && existing->has_value())
    return {};

  const std::string memo_id = core::json::member_text(item, "memo_id");
  auto loaded = workspace_database::load_record(conn, "memo", memo_id);
  // A memo that fails to load counts as deleted, like one with a `deleted_at`. The latter is still
  // loaded, so it gets both the deletion record and the source members below.
  const bool tombstone = !loaded || !core::json::member(*loaded, "deleted_at").is_null();
  const Value& device_id = core::json::member(batch, "device_id");

  TRY(workspace_database::save_record(conn, kHistoryKind,
                                      Value{{"id", key},
                                            {"source_identity", std::string(*identity)},
                                            {"device_id", device_id},
                                            {"file", core::json::member(item, "file")},
                                            {"source_copy", source_copy},
                                            {"playable_sha256", core::json::member(*copy, "sha256")},
                                            {"memo_id", memo_id},
                                            {"tombstone", tombstone},
                                            {"migration", kReceiptMigration}}));
  if (tombstone)
    TRY(workspace_database::save_record(conn, kDeletedMemoKind,
                                        Value{{"id", "recorder-deleted:" + memo_id},
                                              {"memo_id", memo_id},
                                              {"source_identity", std::string(*identity)},
                                              {"migration", kReceiptMigration}}));
  if (loaded) {
    // The stored form, not the decorated one load_record gives, goes back.
    auto stored = TRY(workspace_database::find_record(conn, "memo", memo_id));
    Value memo = stored ? std::move(*stored) : std::move(*loaded);
    memo["recorder_device_id"] = device_id;
    memo["recorder_file"] = core::json::member(item, "file");
    TRY(workspace_database::save_record(conn, "memo", memo));
  }
  return {};
}

}  // namespace

Value default_management_document() {
  return Value{{"id", kManagementRecordId},
               {"version", 1},
               {"preferences", Value{{"destination", nullptr}, {"target_folder_id", ""}}},
               {"batches", Value::array()},
               {"copies", Value::object()},
               {"reconstruction", Value::object()}};
}

// The format check comes first, before anything is changed or written. A failure in any later step
// is returned to the caller, whose transaction must then not be committed, as some records may
// already have been saved.
core::Status normalize_management_document(storage::Connection& conn, Value& document) {
  if (!format_supported(document)) return core::fail(kUnsupportedFormatText);
  for (Value& batch : document["batches"]) normalize_batch(batch);
  for (const char* member : {"devices", "reconstruction"})
    if (!core::json::member(document, member).is_object()) document[member] = Value::object();
  for (const Value& batch : document["batches"]) {
    const Value& items = core::json::member(batch, "items");
    if (!items.is_array()) continue;
    for (const Value& item : items) TRY(migrate_item(conn, document, batch, item));
  }
  // Recordings imported without a content key are found again only through their result records.
  TRY(sync::link_manual_results(conn, document["batches"]));
  // Stored after the batches were normalised and handed to the linking step, so the row holds
  // their final form.
  TRY(store_management_document(conn, document));
  // A document an earlier version kept as item rows is one row from now on.
  TRY(remove_item_rows(conn));
  return {};
}

// The cache starts as the default document, so `cached_` is never null and a read is possible
// before any load.
ManagementDocument::ManagementDocument(std::shared_ptr<RecorderService> service, WriterSource writer,
                                       ReadPoolSource read_pool)
    : service_(std::move(service)),
      writer_(std::move(writer)),
      read_pool_(std::move(read_pool)),
      cached_(std::make_shared<const Value>(default_management_document())) {}

void ManagementDocument::replace_cached(Value document) {
  // Built before the lock is taken, so no reader waits for the allocation. A reader that already
  // took the old pointer keeps the old document.
  auto next = std::make_shared<const Value>(std::move(document));
  std::lock_guard lock(cached_mu_);
  cached_ = std::move(next);
}

// Has to be called before the load is handed to another thread; an update that runs earlier finds
// no future to wait for and goes ahead on the default document.
std::shared_ptr<std::promise<void>> ManagementDocument::begin_loading() {
  auto loading = std::make_shared<std::promise<void>>();
  std::lock_guard lock(loading_mu_);
  loaded_ = loading->get_future().share();
  return loading;
}

bool ManagementDocument::wait_loaded() {
  std::shared_future<void> loaded;
  {
    std::lock_guard lock(loading_mu_);
    // The future is copied out and waited on without the lock, so peek can still test it while a
    // load runs.
    loaded = loaded_;
  }
  // No load was announced, so there is nothing to wait for.
  if (!loaded.valid()) return true;
  try {
    loaded.get();
    // Means that the load ended, not that it succeeded; a failed load shows in the service's
    // management error, which update checks separately.
    return true;
  } catch (const std::future_error&) {
    return false;
  }
}

void ManagementDocument::load_at_start(std::shared_ptr<std::promise<void>> loading) {
  // Whatever happens below, waiters go on (with the default document and the error when it failed).
  struct Done {
    std::shared_ptr<std::promise<void>> loading;
    ~Done() {
      if (loading) loading->set_value();
    }
  } done{std::move(loading)};
  // The lambda's scope ends the transaction and the writer lock before the document lock is taken
  // below. Holding the writer across that would reverse the order update uses, and the two could
  // deadlock.
  auto load = [&]() -> core::Result<std::optional<Value>> {
    workspace_database::WorkspaceWriter* writer = writer_ ? writer_() : nullptr;
    if (writer == nullptr) return core::fail(kNoWorkspaceText);
    auto guard = TRY(workspace_database::lock_writer_checked(*writer));
    storage::Connection& conn = guard.connection();
    const int64_t exists = TRY(conn.query_int64(
        "SELECT EXISTS(SELECT 1 FROM records WHERE id='recorder-management' AND kind='recorder_management')"));
    // Asked separately so that a missing row, normal for a new workspace, is told apart from a row
    // that fails to load, which is an error.
    if (exists == 0) return std::optional<Value>();
    auto tx = TRY(storage::Transaction::begin(conn));
    Value document = TRY(workspace_database::load_record(conn, kManagementKind, kManagementRecordId));
    TRY(assemble_item_rows(conn, document));
    TRY(normalize_management_document(conn, document));
    // The document is handed out once the commit has succeeded, so the cache never gets a form the
    // database does not hold.
    TRY(tx.commit());
    return std::optional<Value>(std::move(document));
  };
  auto loaded = load();
  if (!loaded) {
    service_->publish_management_error(loaded.error().message);
    return;
  }
  if (!*loaded) return;
  auto guard = mu_.lock();
  if (!guard) {
    service_->publish_management_error(guard.error().message);
    return;
  }
  replace_cached(std::move(**loaded));
}

// Runs one change from copy to stored row. The operation's own value is returned, but only after
// the store succeeded; any failure leaves both the cache and the live state as they were.
core::Result<Value> ManagementDocument::update(const DocumentOperation& operation) {
  if (!wait_loaded() || service_->management_error()) return core::fail(kUnsafeStateText);
  Value result;
  {
    // The writer only inside the document's lock, so an operation that fails never waits for it.
    workspace_database::WorkspaceWriter* writer = writer_ ? writer_() : nullptr;
    if (writer == nullptr) return core::fail(kNoWorkspaceText);
    auto guard = TRY(mu_.lock());
    // A full copy, so an operation that fails halfway leaves nothing of its work in the cache.
    Value working = *cached_;
    result = TRY(operation(working));
    auto locked = TRY(workspace_database::lock_writer_checked(*writer));
    // Before the cache is replaced, so a failed store discards the working copy. It also refuses a
    // document whose `batches` the operation turned into something other than an array.
    TRY(store_management_document(locked.connection(), working));
    replace_cached(std::move(working));
  }
  // Outside the block, so the document and writer locks are released before anything is published.
  service_->republish_state();
  return result;
}

// Ids may repeat, and the first match decides. With batches A, B, A the second A is never
// searched, even when the first has no such item.
core::Status ManagementDocument::update_item(std::string_view batch_id, std::string_view item_id,
                                             const std::function<void(Value& item)>& change) {
  TRY(update([&](Value& document) -> core::Result<Value> {
    if (auto batches = document.find("batches"); batches != document.end() && batches->is_array()) {
      for (Value& batch : *batches) {
        if (!core::json::text_is(core::json::member(batch, "id"), batch_id)) continue;
        if (auto items = batch.find("items"); items != batch.end() && items->is_array()) {
          for (Value& candidate : *items) {
            if (!core::json::text_is(core::json::member(candidate, "id"), item_id)) continue;
            if (candidate.is_object()) change(candidate);
            break;
          }
        }
        break;
      }
    }
    return Value();
  }));
  return {};
}

// Copies the whole batch with all its items, so changes to the result do not reach the document;
// those go through update.
std::optional<Value> find_batch(ManagementDocument& document, std::string_view batch_id) {
  return document.read([&](const Value& d) -> std::optional<Value> {
    const Value& batches = core::json::member(d, "batches");
    if (!batches.is_array()) return std::nullopt;
    for (const Value& batch : batches)
      if (core::json::text_is(core::json::member(batch, "id"), batch_id)) return batch;
    return std::nullopt;
  });
}

Value devices_snapshot(ManagementDocument& document) {
  return document.read([](const Value& d) {
    const Value& devices = core::json::member(d, "devices");
    // One branch is a reference and the other a temporary, so the result is a new Value and
    // nothing refers into the cache after the lock is gone.
    return devices.is_object() ? devices : Value::object();
  });
}

// Three outcomes: a stored true or false is returned as it is, and a missing device, a missing
// choice or a value such as "yes" gives none. Callers must not read none as false.
std::optional<bool> device_auto_summarize(ManagementDocument& document, std::string_view device_id) {
  return document.read([&](const Value& d) -> std::optional<bool> {
    const Value& choice =
        core::json::member(core::json::member(core::json::member(d, "devices"), device_id), "auto_summarize");
    if (!choice.is_boolean()) return std::nullopt;
    return choice.get<bool>();
  });
}

}  // namespace external_recorder::batches

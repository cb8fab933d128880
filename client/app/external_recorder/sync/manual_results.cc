/*
 * Writes manual import links through the caller's connection. The batch walk picks the items that
 * qualify, checks a stored memo against its item, and hands each one to the single-import writer,
 * which validates the receipts and builds the record. The first error ends the walk, and no
 * transaction is opened here, so undoing links saved earlier in the same run is up to the caller.
 */
#include "external_recorder/sync/manual_results.h"

#include <string>

#include "external_recorder/batches/recorder_files.h"
#include "external_recorder/sync/selection_checks.h"
#include "external_recorder/sync/sync_records.h"
#include "workspace_database/record_store.h"

namespace external_recorder::sync {

using core::json::Value;
namespace json = core::json;

// The record id joins identity and source hash: identity "K" with hash "ab12" gives "K:ab12".
// Importing the same content again therefore hits the same id, while changed content under the
// same identity gets its own record.
core::Status link_manual_result(storage::Connection& conn, std::string_view device_id,
                                const transport::DeviceFile& file, const Value& copy, const Value& memo) {
  std::optional<std::string> identity = batches::recorder_source_key(device_id, file);
  // Calls from the batch walk end up here, since it passes on only recordings without a content
  // key; a direct caller may bring one that has a key.
  if (!identity) identity = manual_source_key(device_id, file);
  if (!identity) return core::fail(kIncompleteSourceMetadataText);
  const Value& source_copy = json::member(copy, "source_copy");
  const auto source_sha = json::as_string(json::member(source_copy, "sha256"));
  if (!source_sha) return core::fail(kNoSourceReceiptText);
  const Value& playable = json::member(copy, "sha256");
  if (!playable.is_string()) return core::fail(kNoPlayableReceiptText);
  const Value record{{"id", *identity + ":" + std::string(*source_sha)},
                     {"source_identity", *identity},
                     {"manual_only", true},
                     {"device_id", std::string(device_id)},
                     {"file", transport::serialize_device_file(file)},
                     {"source_copy", source_copy},
                     {"playable_sha256", playable},
                     {"memo_id", json::member(memo, "id")}};
  return workspace_database::save_record(conn, kManualResultKind, record);
}

namespace {

// The stored memo names the same recorder, playable copy and recording as the item.
bool memo_belongs_to_item(const Value& memo, std::string_view device_id, const Value& copy,
                          const transport::DeviceFile& file) {
  if (!json::text_is(json::member(memo, "recorder_device_id"), device_id)) return false;
  // Despite its name, this memo field is compared with the hash of the playable copy, not with the
  // one under `source_copy`.
  if (json::member(memo, "recorder_source_sha256") != json::member(copy, "sha256")) return false;
  auto stored = batches::device_file_from_json(json::member(memo, "recorder_file"));
  return stored && same_recording(*stored, file);
}

}  // namespace

core::Status link_manual_results(storage::Connection& conn, const Value& batches) {
  if (!batches.is_array()) return {};
  for (const Value& batch : batches) {
    const auto device_id = json::as_string(json::member(batch, "device_id"));
    const Value& items = json::member(batch, "items");
    if (!device_id || !items.is_array()) continue;
    for (const Value& item : items) {
      auto file = batches::device_file_from_json(json::member(item, "file"));
      if (!file) continue;
      // Recordings with a content key need no manual record.
      if (batches::recorder_source_key(*device_id, *file)) continue;
      const Value& copy = json::member(item, "copy");
      const auto memo_id = json::as_string(json::member(item, "memo_id"));
      if (!json::member(json::member(copy, "source_copy"), "sha256").is_string() || !memo_id) continue;
      auto found = workspace_database::find_record(conn, "memo", *memo_id);
      // A failed lookup ends the run, while a lookup that finds no memo is a normal result handled
      // below.
      if (!found) return std::unexpected(found.error());
      if (*found) {
        // Checked before writing, so a memo id that now points at another recording never gets a
        // link.
        if (!memo_belongs_to_item(**found, *device_id, copy, *file)) return core::fail(kUnsafeResultLinkText);
        TRY(link_manual_result(conn, *device_id, *file, copy, **found));
      } else if (json::text_is(json::member(item, "import_status"), "imported")) {
        // The memo is gone from the workspace; the record still names it.
        TRY(link_manual_result(conn, *device_id, *file, copy, Value{{"id", std::string(*memo_id)}}));
      }
    }
  }
  return {};
}

}  // namespace external_recorder::sync

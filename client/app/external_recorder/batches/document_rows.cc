/*
 * Keeps the management document in its record row and turns the older split form back into the
 * whole one. At load the order is fixed: assemble the items in memory, store the document, then
 * delete the item rows, since those rows are the sole copy of the items until the store succeeds.
 */
#include "external_recorder/batches/document_rows.h"

#include <map>
#include <string>
#include <utility>

#include "external_recorder/batches/management_document.h"
#include "workspace_database/record_store.h"

namespace external_recorder::batches {

using core::json::Value;

namespace {

// Row ids by batch id and its occurrence among batches of that id (ids may repeat).
std::string item_row_id(const std::string& batch_id, size_t occurrence, size_t index) {
  return "recorder-item:" + batch_id + ":" + std::to_string(occurrence) + ":" + std::to_string(index);
}

}  // namespace

core::Status store_management_document(storage::Connection& conn, const Value& document) {
  if (!document.is_object() || !core::json::member(document, "batches").is_array())
    return core::fail(kUnsupportedFormatText);
  TRY(workspace_database::save_record(conn, kManagementKind, document));
  return {};
}

core::Status assemble_item_rows(storage::Connection& conn, Value& document) {
  if (!document.is_object()) return {};
  Value& batches = document["batches"];
  if (!batches.is_array()) return {};
  std::map<std::string, size_t> seen;
  for (Value& batch : batches) {
    if (!batch.is_object() || !batch.contains("item_rows")) continue;
    auto id = core::json::as_string(core::json::member(batch, "id"));
    auto count = core::json::as_unsigned(core::json::member(batch, "item_rows"));
    if (!id || !count) return core::fail(kUnsupportedFormatText);
    // Counts just the batches that carry `item_rows`. Two such batches with id "b" get occurrences
    // 0 and 1, so the second one's first item is read from "recorder-item:b:1:0".
    const size_t occurrence = seen[std::string(*id)]++;
    Value items = Value::array();
    auto st = TRY(conn.prepare_cached("SELECT payload FROM records WHERE id=?1 AND kind='recorder_batch_item'"));
    for (size_t i = 0; i < *count; ++i) {
      // One cached statement serves every index, so it is reset before the next id is bound; the
      // text of the previous row has been parsed by then.
      st.reset();
      TRY(st.bind_text(1, item_row_id(std::string(*id), occurrence, i)));
      if (!TRY(st.step())) return core::fail(kUnsupportedFormatText);
      auto item = core::json::parse(st.text_view(0));
      if (!item) return core::fail(kUnsupportedFormatText);
      items.push_back(std::move(*item));
    }
    // Without the count the batch has the inline form, and another pass would skip it.
    batch.erase("item_rows");
    batch["items"] = std::move(items);
  }
  return {};
}

core::Status remove_item_rows(storage::Connection& conn) {
  auto st = TRY(conn.prepare_cached("DELETE FROM records WHERE kind='recorder_batch_item'"));
  TRY(st.execute());
  return {};
}

}  // namespace external_recorder::batches

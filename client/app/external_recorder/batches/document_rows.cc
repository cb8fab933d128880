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

struct BatchKey {
  std::string id;
  size_t occurrence;
  auto operator<=>(const BatchKey&) const = default;
};

// Each batch with a text id under its key.
template <class F>
void for_each_split_batch(const Value& document, F&& f) {
  const Value& batches = core::json::member(document, "batches");
  if (!batches.is_array()) return;
  std::map<std::string, size_t> seen;
  for (const Value& batch : batches) {
    auto id = core::json::as_string(core::json::member(batch, "id"));
    if (!id) continue;
    f(BatchKey{std::string(*id), seen[std::string(*id)]++}, batch);
  }
}

core::Status put_item_row(storage::Connection& conn, const std::string& id, const std::string& payload) {
  auto st = TRY(conn.prepare_cached(
      "INSERT INTO records(id,kind,payload) VALUES(?1,'recorder_batch_item',?2) "
      "ON CONFLICT(id) DO UPDATE SET payload=excluded.payload WHERE records.kind='recorder_batch_item'"));
  TRY(st.bind_text(1, id));
  TRY(st.bind_text(2, payload));
  TRY(st.execute());
  return {};
}

core::Status delete_item_row(storage::Connection& conn, const std::string& id) {
  auto st = TRY(conn.prepare_cached("DELETE FROM records WHERE id=?1 AND kind='recorder_batch_item'"));
  TRY(st.bind_text(1, id));
  TRY(st.execute());
  return {};
}

}  // namespace

core::Result<size_t> store_management_rows(storage::Connection& conn, const Value& document,
                                           const std::optional<Value>& previous) {
  std::map<BatchKey, const Value*> before;
  if (previous)
    for_each_split_batch(*previous, [&](BatchKey key, const Value& batch) { before.emplace(std::move(key), &batch); });

  auto sp = TRY(storage::Savepoint::begin(conn, "recorder_document"));
  size_t written = 0;
  if (!document.is_object() || !core::json::member(document, "batches").is_array())
    return core::fail(kUnsupportedFormatText);
  Value skeleton = document;
  Value& skeleton_batches = skeleton["batches"];
  size_t position = 0;
  std::map<BatchKey, bool> kept;
  std::map<std::string, size_t> seen;
  for (const Value& batch : document["batches"]) {
    Value& stored = skeleton_batches[position++];
    auto id = core::json::as_string(core::json::member(batch, "id"));
    if (!id || !core::json::member(batch, "items").is_array()) continue;
    BatchKey key{std::string(*id), seen[std::string(*id)]++};
    const Value& items = batch["items"];
    const Value* old_items = nullptr;
    if (auto it = before.find(key); it != before.end()) {
      const Value& candidate = core::json::member(*it->second, "items");
      if (candidate.is_array()) old_items = &candidate;
    }
    for (size_t i = 0; i < items.size(); ++i) {
      if (old_items && i < old_items->size() && core::json::strict_equal((*old_items)[i], items[i])) continue;
      const std::string payload = core::json::write_compact(items[i]);
      TRY(put_item_row(conn, item_row_id(key.id, key.occurrence, i), payload));
      written += payload.size();
    }
    if (old_items)
      for (size_t i = items.size(); i < old_items->size(); ++i) TRY(delete_item_row(conn, item_row_id(key.id, key.occurrence, i)));
    stored.erase("items");
    stored["item_rows"] = items.size();
    kept[key] = true;
  }
  // The rows of batches that are gone.
  for (const auto& [key, batch] : before) {
    if (kept.count(key)) continue;
    const Value& items = core::json::member(*batch, "items");
    if (!items.is_array()) continue;
    for (size_t i = 0; i < items.size(); ++i) TRY(delete_item_row(conn, item_row_id(key.id, key.occurrence, i)));
  }
  const std::string payload = core::json::write_compact(skeleton);
  written += payload.size();
  TRY(workspace_database::save_record(conn, kManagementKind, skeleton));
  TRY(sp.release());
  return written;
}

core::Result<size_t> store_item_row(storage::Connection& conn, const std::string& batch_id, size_t index,
                                    const Value& item) {
  const std::string payload = core::json::write_compact(item);
  TRY(put_item_row(conn, item_row_id(batch_id, 0, index), payload));
  return payload.size();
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
    const size_t occurrence = seen[std::string(*id)]++;
    Value items = Value::array();
    auto st = TRY(conn.prepare_cached("SELECT payload FROM records WHERE id=?1 AND kind='recorder_batch_item'"));
    for (size_t i = 0; i < *count; ++i) {
      st.reset();
      TRY(st.bind_text(1, item_row_id(std::string(*id), occurrence, i)));
      if (!TRY(st.step())) return core::fail(kUnsupportedFormatText);
      auto item = core::json::parse(st.text_view(0));
      if (!item) return core::fail(kUnsupportedFormatText);
      items.push_back(std::move(*item));
    }
    batch.erase("item_rows");
    batch["items"] = std::move(items);
  }
  return {};
}

}  // namespace external_recorder::batches

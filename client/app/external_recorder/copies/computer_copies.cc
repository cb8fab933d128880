/*
 * Writes the computer copy of a recorder file into the management document. record_item_copy
 * changes the `copies` entry and the batch item in one update and journals the item only once that
 * update has succeeded. record_download_copy has no batch item and writes the entry alone. In
 * both, a file without a source key gets no `copies` entry, and that is not an error.
 */
#include "external_recorder/copies/computer_copies.h"

#include "external_recorder/batches/item_updates.h"
#include "external_recorder/batches/recorder_files.h"

namespace external_recorder::copies {

namespace cj = core::json;
using cj::Value;

core::Status record_item_copy(batches::ManagementDocument& document, const std::optional<std::string>& source_key,
                              const Value& copy, std::string_view batch_id, std::string_view item_id) {
  TRY(document.update([&](Value& d) -> core::Result<Value> {
    if (source_key) {
      Value& copies = d["copies"];
      if (!copies.is_object()) copies = Value::object();
      copies[*source_key] = copy;
    }
    Value& all = d["batches"];
    // Ends the change as a success, so the `copies` entry set above is kept even without a batch
    // list.
    if (!all.is_array()) return Value();
    for (Value& batch : all) {
      if (!cj::text_is(cj::member(batch, "id"), batch_id)) continue;
      Value& items = batch["items"];
      if (items.is_array()) {
        for (Value& item : items) {
          if (!cj::text_is(cj::member(item, "id"), item_id)) continue;
          const Value size = cj::member(cj::member(copy, "source_copy"), "size_bytes");
          item["download_status"] = "saved";
          item["download_error"] = nullptr;
          item["path"] = cj::member(copy, "path");
          item["received_bytes"] = size;
          item["total_bytes"] = size;
          item["copy"] = copy;
          break;
        }
      }
      break;
    }
    return Value();
  }));
  batches::journal_stored_item(document, batch_id, item_id);
  return {};
}

core::Status record_download_copy(batches::ManagementDocument& document, std::string_view device_id,
                                  const transport::DeviceFile& file, const Value& job) {
  const auto key = batches::recorder_source_key(device_id, file);
  if (!key) return {};
  Value record = cj::member(job, "copy");
  record["source_copy"] = cj::member(job, "source_copy");
  // Checked before the update, so a copy without a hash never becomes a `copies` entry.
  if (!cj::member(record, "sha256").is_string()) return core::fail(kNoVerificationReceiptText);
  TRY(document.update([&](Value& d) -> core::Result<Value> {
    d["copies"][*key] = record;
    return Value();
  }));
  return {};
}

}  // namespace external_recorder::copies

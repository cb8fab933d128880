/*
 * Walks the items once and hands those not imported to the caller's builder; an item without a
 * text status counts as not imported, so it is offered too.
 */
#include "external_recorder/batches/unimported_entries.h"

namespace external_recorder::batches {

std::vector<core::json::Value> unimported_item_entries(std::span<const core::json::Value> items,
                                                       const ItemEntryBuilder& item_entry) {
  std::vector<core::json::Value> entries;
  for (const auto& item : items) {
    auto status = core::json::as_string(core::json::member(item, "import_status"));
    if (status && *status == "imported") continue;
    if (auto entry = item_entry(item)) entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace external_recorder::batches

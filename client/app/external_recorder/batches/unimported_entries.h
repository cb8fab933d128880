#pragma once
// Entries of the items of a recorder import batch that were not imported.
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/json.h"

namespace external_recorder::batches {

// Builds the entry that describes one batch item; nothing when the item has no text `identity`.
using ItemEntryBuilder = std::function<std::optional<core::json::Value>(const core::json::Value& item)>;

// The entries of the items whose `import_status` is not the string "imported", in item order;
// items without an entry are skipped.
std::vector<core::json::Value> unimported_item_entries(std::span<const core::json::Value> items,
                                                       const ItemEntryBuilder& item_entry);

}  // namespace external_recorder::batches

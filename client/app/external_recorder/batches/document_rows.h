#pragma once
// The stored form of the management document. A batch of ten thousand items is several
// megabytes, and every item step would rewrite all of it; so each item of a batch with a text
// `id` is a row of its own (kind "recorder_batch_item", payload the item as it is), and the
// document row keeps the batch without `items` but with `item_rows`, their count. A store
// writes the document row and only the item rows that differ from the last stored document.
// Batches without a text id keep their items inline, as older documents kept all of them.
#include <optional>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace external_recorder::batches {

inline constexpr const char* kItemRowKind = "recorder_batch_item";

// Writes `document` over `previous` (the document as last stored; none when unknown, which
// writes every row), in one savepoint. Returns the bytes of payload written.
core::Result<size_t> store_management_rows(storage::Connection& conn, const core::json::Value& document,
                                           const std::optional<core::json::Value>& previous);
// The document row's payload with the item rows put back into `items`; a missing item row
// fails as an unsupported format.
core::Status assemble_item_rows(storage::Connection& conn, core::json::Value& document);
// Writes one item of the first batch with a text id `batch_id` (the one stored under occurrence 0)
// at `index` as the stored document keeps it; the bytes of payload written. A batch without a
// text id keeps its items inline and is not written here.
core::Result<size_t> store_item_row(storage::Connection& conn, const std::string& batch_id, size_t index,
                                    const core::json::Value& item);

}  // namespace external_recorder::batches

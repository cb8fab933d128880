#pragma once
// The stored form of the management document: one row, the whole document with every batch's
// items inline, rewritten whole by every update.
//
// Earlier versions kept each item of a batch with a text `id` as a row of its own (kind
// "recorder_batch_item", id "recorder-item:<batch>:<occurrence>:<index>") and the batch in the
// document row without `items` but with `item_rows`, their count. Such a document is still read:
// its items are put back at load, and the load's store writes it as one row and removes them.
#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace external_recorder::batches {

inline constexpr const char* kItemRowKind = "recorder_batch_item";

// Writes `document` as the one row of the management document.
core::Status store_management_document(storage::Connection& conn, const core::json::Value& document);
// The items of an earlier version's item rows put back into `items`; a missing item row fails as
// an unsupported format. A document without them is left as it is.
core::Status assemble_item_rows(storage::Connection& conn, core::json::Value& document);
// Removes the item rows of an earlier version (once the document is stored whole).
core::Status remove_item_rows(storage::Connection& conn);

}  // namespace external_recorder::batches

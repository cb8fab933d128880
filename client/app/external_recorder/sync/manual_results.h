#pragma once
// Links a manual import to its memo: a recording without a content key (or chosen by hand) is
// remembered by a "recorder_manual_result" record keyed by identity and source hash, so that a
// later listing shows its saved copy even after the batch that imported it is gone.
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "external_recorder/transport/device_file.h"
#include "storage/sqlite.h"

namespace external_recorder::sync {

inline constexpr const char* kIncompleteSourceMetadataText = "The downloaded recording has incomplete source metadata";
inline constexpr const char* kNoSourceReceiptText = "The downloaded recording has no source receipt";
inline constexpr const char* kNoPlayableReceiptText = "The downloaded recording has no playable-copy receipt";
inline constexpr const char* kUnsafeResultLinkText =
    "The saved recording could not be linked safely. Keep this transfer and retry import before removing it.";

// Saves (or replaces) the result record of one import: `copy` is the item's computer copy, `memo`
// an object with at least `id`.
core::Status link_manual_result(storage::Connection& conn, std::string_view device_id,
                                const transport::DeviceFile& file, const core::json::Value& copy,
                                const core::json::Value& memo);

// The result records of every imported item without a content key in `batches` (an array; anything
// else links nothing). A memo that exists but belongs to another recording stops the run.
core::Status link_manual_results(storage::Connection& conn, const core::json::Value& batches);

}  // namespace external_recorder::sync

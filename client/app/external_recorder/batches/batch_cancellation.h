#pragma once
// Stopping and narrowing batches, and the per-device sync records: each change is one update of
// the management document.
#include <optional>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "external_recorder/batches/management_document.h"

namespace external_recorder::batches {

inline constexpr const char* kBatchNotFoundText = "Batch not found";
inline constexpr const char* kConfirmRecorderText = "Confirm a recorder before changing its settings";
inline constexpr const char* kAutomaticCanceledMessage =
    "Automatic sync canceled. Imported recordings are kept; unfinished recordings stay canceled until you "
    "choose them.";

enum class AutoSummarizeChoice { Off, On, Keep };

// Cancels the batch named by `batch_id`, stopping its worker when it runs; the unfinished items
// of an automatic batch are remembered as canceled for its device, so automatic sync does not
// pick them again.
core::Status cancel_batch(ManagementDocument& document, const core::json::Value& request,
                          const core::Clock& clock = core::real_clock());
// Skips, in automatic batches, the unimported items the confirmed recorder's record excludes.
core::Status exclude_items(ManagementDocument& document);
// Stores `record` as the device's whole record, with the automatic-summary choice applied.
core::Status update_device_cleanup(ManagementDocument& document, std::string_view device_id, core::json::Value record,
                                   AutoSummarizeChoice choice);

}  // namespace external_recorder::batches

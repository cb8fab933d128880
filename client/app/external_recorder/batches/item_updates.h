#pragma once
// The steps of one batch item, each one update of the management document: it finds the first
// batch with that id and, in it, the first item with that id, and overwrites a fixed set of the
// item's members (a missing batch or item changes nothing and is no error). After a stored step
// the item, as stored, goes to the recorder journal as "item_stage".
//
// begin_item_cleanup is the intent of a deletion: stored before the delete command leaves, so an
// interrupted deletion stays "unknown" and the original is never offered for deletion again.
#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "external_recorder/batches/management_document.h"
#include "external_recorder/recorder_service.h"

namespace external_recorder::batches {

// The item as stored now goes to the journal as "item_stage" (nothing when it is not found); each
// step below ends with it, and so does any other change of an item.
void journal_stored_item(ManagementDocument& document, std::string_view batch_id, std::string_view item_id);

core::Status record_reused_copy(ManagementDocument& document, std::string_view batch_id, std::string_view item_id,
                                core::json::Value copy);
core::Status mark_item_download_running(ManagementDocument& document, std::string_view batch_id,
                                        std::string_view item_id);
core::Status mark_item_download_failed(ManagementDocument& document, std::string_view batch_id,
                                       std::string_view item_id, bool retryable, std::string_view error);
core::Status mark_item_import_running(ManagementDocument& document, std::string_view batch_id,
                                      std::string_view item_id);
core::Status record_item_imported(ManagementDocument& document, std::string_view batch_id, std::string_view item_id,
                                  const core::json::Value& memo);
// "pending" when the run's cancel flag is set as the change is applied, else "failed".
core::Status mark_item_import_failed(ManagementDocument& document, std::string_view batch_id,
                                     std::string_view item_id, const CancelFlag& cancel, std::string_view error);
core::Status mark_item_cleanup_not_attempted(ManagementDocument& document, std::string_view batch_id,
                                             std::string_view item_id, std::string_view error);
core::Status begin_item_cleanup(ManagementDocument& document, std::string_view batch_id, std::string_view item_id,
                                std::string_view session);
core::Status record_item_cleanup_result(ManagementDocument& document, std::string_view batch_id,
                                        std::string_view item_id, std::string_view status,
                                        std::optional<std::string_view> error);

}  // namespace external_recorder::batches

#pragma once
// Removing transfers from the queue: one batch by its id, or every batch. Saved recordings stay;
// the manual-only imports of the removed batches are linked to their sources first (a removal that
// cannot link them removes nothing), and the unfinished items of removed automatic batches become
// canceled entries so that automatic sync does not fetch them again.
#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "external_recorder/batches/management_document.h"

namespace external_recorder::sync {

inline constexpr const char* kQueueCleanedText = "Transfer queue cleaned up. Saved recordings are kept.";
inline constexpr const char* kTransferRemovedText = "Transfer removed from history. Saved recordings are kept.";

// `request`: {all: true} or {batch_id}. The caller holds the batch start lock.
core::Status remove_transfers(batches::ManagementDocument& document, const core::json::Value& request,
                              const core::Clock& clock = core::real_clock());

}  // namespace external_recorder::sync

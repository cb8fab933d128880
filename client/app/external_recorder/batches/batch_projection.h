#pragma once
// The import queue as every published snapshot carries it for the page: the stored batches with
// each item's steps (download, import, transcription, clean-up) and the current device's sync
// preferences. Built from the cached document without waiting; nothing while it is being loaded.
#include "core/json.h"
#include "external_recorder/batches/management_document.h"

namespace external_recorder::batches {

inline constexpr size_t kProjectedBatches = 50;

// `snapshot` with `batches` (newest first, at most kProjectedBatches), `preferences` and
// `trusted_device`.
core::json::Value project_batch_status(ManagementDocument& document, core::json::Value snapshot);

}  // namespace external_recorder::batches

#pragma once
// The recorder's listed files that the workspace already knows of (an earlier import, an
// exclusion or a cancellation) are read and hashed once in a new connection session, so that the
// automatic side can tell an unchanged original from a changed one before it decides anything.
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "external_recorder/batches/management_document.h"
#include "external_recorder/batches/recorder_access.h"
#include "external_recorder/transport/device_file.h"

namespace external_recorder::sync {

// Reads each such file through `access` (listing order) and records its hash for `session_id`.
// The cancel flag is looked at before each file ("canceled"); the first read error ends it.
core::Status associate_sources(batches::ManagementDocument& document, const batches::RecorderAccess& access,
                               std::string_view session_id, const std::vector<transport::DeviceFile>& files,
                               std::string_view device_id, const std::atomic<uint32_t>& cancel);

}  // namespace external_recorder::sync

#pragma once
// The computer copy of a recorder file as the management document remembers it: in `copies` under
// the file's recorder source key, and on the batch item that imported it.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "external_recorder/batches/management_document.h"
#include "external_recorder/transport/device_file.h"

namespace external_recorder::copies {

inline constexpr const char* kNoVerificationReceiptText = "Saved audio has no durable verification receipt";

// One document change: the `copies` entry of the key (when there is one), then the first matching
// item of the first matching batch.
core::Status record_item_copy(batches::ManagementDocument& document, const std::optional<std::string>& source_key,
                              const core::json::Value& copy, std::string_view batch_id, std::string_view item_id);

// A single-file download's copy: `job` carries `copy` and `source_copy`. A file without a source
// key is not recorded (and that is no failure).
core::Status record_download_copy(batches::ManagementDocument& document, std::string_view device_id,
                                  const transport::DeviceFile& file, const core::json::Value& job);

}  // namespace external_recorder::copies

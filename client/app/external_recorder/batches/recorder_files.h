#pragma once
// A file of a recorder listing as an import batch sees it, and its content key: the one name the
// file keeps across listings, imports and deletions.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "external_recorder/transport/device_file.h"

namespace external_recorder::batches {

// `id`, `directory` and `name` must be non-empty texts ("Missing id", "Missing directory",
// "Missing name"); `size_bytes` and `duration_sec` are taken when they hold numbers.
core::Result<transport::DeviceFile> device_file_from_json(const core::json::Value& item);

// The compact JSON text the key hashes: [device id, directory, name, size_bytes, duration_sec],
// durations in the shortest form that reads back ("12.0", "1e21", "1e-7").
std::string source_identity_text(std::string_view device_id, const transport::DeviceFile& file);

// Lower-case hex SHA-256 of the JSON text [device id, directory, name, size_bytes, duration_sec];
// none when the device id is empty, the size is missing or zero or the duration is not a positive finite number.
std::optional<std::string> recorder_source_key(std::string_view device_id, const transport::DeviceFile& file);

}  // namespace external_recorder::batches

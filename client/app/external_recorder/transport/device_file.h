#pragma once
// A file listed on the recorder, as the file lists of the control channel carry it. Unknown members
// are skipped; size and duration may be absent or null (unknown). The reader takes an already
// parsed value; its errors carry no position.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/record.h"

namespace external_recorder::transport {

struct DeviceFile {
  std::string id;         // the recorder's identifier of the file
  std::string directory;  // directory on the recorder
  std::string name;
  std::optional<uint64_t> size_bytes;
  std::optional<double> duration_sec;

  bool operator==(const DeviceFile&) const = default;
  static const core::json::Schema<DeviceFile>& schema();
};

core::Result<DeviceFile> read_device_file(core::json::Value value);
// Every element of an array, stopping at the first that fails.
core::Result<std::vector<DeviceFile>> read_device_files(core::json::Value value);

// All five keys in declared order; unknown size or duration, and a duration that is not a finite
// number, are null.
core::json::Value serialize_device_file(const DeviceFile& file);

}  // namespace external_recorder::transport

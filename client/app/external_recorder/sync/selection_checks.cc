#include "external_recorder/sync/selection_checks.h"

#include <set>

#include "external_recorder/batches/recorder_files.h"

namespace external_recorder::sync {

using core::json::Value;

bool same_recording(const transport::DeviceFile& a, const transport::DeviceFile& b) {
  return a.directory == b.directory && a.name == b.name && a.size_bytes == b.size_bytes &&
         a.duration_sec == b.duration_sec;
}

core::Result<Value> match_selection_to_listing(const Value& files, const std::vector<transport::DeviceFile>& chosen) {
  std::vector<transport::DeviceFile> listed;
  if (files.is_array())
    for (const Value& entry : files) listed.push_back(TRY(batches::device_file_from_json(entry)));
  Value ids = Value::array();
  std::set<std::string> taken;
  for (const auto& wanted : chosen) {
    const transport::DeviceFile* match = nullptr;
    size_t matches = 0;
    for (const auto& file : listed)
      if (same_recording(file, wanted)) {
        match = &file;
        ++matches;
      }
    if (matches != 1 || !taken.insert(match->id).second) return core::fail(kSelectionChangedText);
    ids.push_back(match->id);
  }
  return ids;
}

}  // namespace external_recorder::sync

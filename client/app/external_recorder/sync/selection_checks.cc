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

namespace {

// Every entry named `id` in the current listing and in the kept ones, current first.
core::Result<std::vector<transport::DeviceFile>> listed_files_with_id(const Value& live,
                                                                      const std::deque<Value>& history,
                                                                      const std::string& id) {
  std::vector<transport::DeviceFile> found;
  found.reserve(4);
  auto collect = [&](const Value& files) -> core::Status {
    if (!files.is_array()) return {};
    for (const Value& entry : files)
      if (core::json::text_is(core::json::member(entry, "id"), id))
        found.push_back(TRY(batches::device_file_from_json(entry)));
    return {};
  };
  TRY(collect(core::json::member(live, "files")));
  for (const Value& record : history) TRY(collect(core::json::member(record, "files")));
  return found;
}

}  // namespace

core::Result<std::vector<transport::DeviceFile>> validate_download_selection(const Value& live, const Value& request,
                                                                             const std::deque<Value>& history) {
  namespace json = core::json;
  const Value& session = json::member(live, "session_id");
  if (!json::text_is(json::member(live, "phase"), "ready") || json::member(live, "recording") != Value(false) ||
      !session.is_string() || json::member(request, "session_id") != session)
    return core::fail(kConnectionChangedText);
  if (const Value& device = json::member(request, "device_id"); device.is_string())
    if (json::member(json::member(live, "device"), "id") != device) return core::fail(kOtherRecorderText);
  const Value& ids = json::member(request, "file_ids");
  if (!ids.is_array() || ids.empty() || ids.size() > kMaxDownloadSelection) return core::fail(kSelectToDownloadText);
  std::vector<transport::DeviceFile> kept;
  std::set<std::string> seen;
  for (const Value& element : ids) {
    if (!element.is_string()) return core::fail(kInvalidSelectionText);
    const std::string id = element.get<std::string>();
    if (!seen.insert(id).second) return core::fail(kDuplicateSelectionText);
    const auto listed = TRY(listed_files_with_id(live, history, id));
    if (listed.empty()) return core::fail(kListingChangedText);
    const transport::DeviceFile& first = listed.front();
    if (first.directory.empty() || first.name.empty()) return core::fail(kRecordingChangedText);
    for (const auto& other : listed)
      if (!same_recording(first, other)) return core::fail(kRecordingChangedText);
    kept.push_back(first);
  }
  TRY(match_selection_to_listing(json::member(live, "files"), kept));
  return kept;
}

}  // namespace external_recorder::sync

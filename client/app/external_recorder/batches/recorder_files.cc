#include "external_recorder/batches/recorder_files.h"

#include <cmath>

#include "core/digest.h"

namespace external_recorder::batches {

namespace {

core::Result<std::string> required_text(const core::json::Value& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return core::fail(std::string("Missing ") + key);
  return it->get<std::string>();
}

}  // namespace

core::Result<transport::DeviceFile> device_file_from_json(const core::json::Value& item) {
  if (!item.is_object()) return core::fail("Missing id");
  transport::DeviceFile file;
  file.id = TRY(required_text(item, "id"));
  file.directory = TRY(required_text(item, "directory"));
  file.name = TRY(required_text(item, "name"));
  if (auto it = item.find("size_bytes"); it != item.end() && it->is_number_unsigned())
    file.size_bytes = it->get<uint64_t>();
  if (auto it = item.find("duration_sec"); it != item.end() && it->is_number())
    file.duration_sec = it->get<double>();
  return file;
}

std::optional<std::string> recorder_source_key(std::string_view device_id, const transport::DeviceFile& file) {
  if (!file.size_bytes || *file.size_bytes == 0) return std::nullopt;
  if (!file.duration_sec || !std::isfinite(*file.duration_sec) || *file.duration_sec <= 0) return std::nullopt;
  const core::json::Value key = core::json::Value::array(
      {std::string(device_id), file.directory, file.name, *file.size_bytes, *file.duration_sec});
  return core::sha256_hex(key.dump());
}

}  // namespace external_recorder::batches

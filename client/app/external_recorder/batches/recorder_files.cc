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
  if (auto it = item.find("size_bytes"); it != item.end()) file.size_bytes = core::json::as_unsigned(*it);
  if (auto it = item.find("duration_sec"); it != item.end() && it->is_number())
    file.duration_sec = it->get<double>();
  return file;
}

std::string source_identity_text(std::string_view device_id, const transport::DeviceFile& file) {
  // Written by our own writers, not nlohmann's dump: its number text ("1e+21", "1e-07") and its
  // throwing on bad UTF-8 would change identities already stored in documents and recordings.
  std::string text = "[";
  core::json::append_quoted(text, device_id);
  text.push_back(',');
  core::json::append_quoted(text, file.directory);
  text.push_back(',');
  core::json::append_quoted(text, file.name);
  text.push_back(',');
  // An unknown size or duration is null: only the manual identity is formed without them.
  text += file.size_bytes ? std::to_string(*file.size_bytes) : std::string("null");
  text.push_back(',');
  if (file.duration_sec)
    core::json::append_double(text, *file.duration_sec);
  else
    text += "null";
  text.push_back(']');
  return text;
}

std::optional<std::string> recorder_source_key(std::string_view device_id, const transport::DeviceFile& file) {
  if (device_id.empty()) return std::nullopt;
  if (!file.size_bytes || *file.size_bytes == 0) return std::nullopt;
  if (!file.duration_sec || !std::isfinite(*file.duration_sec) || *file.duration_sec <= 0) return std::nullopt;
  return core::sha256_hex(source_identity_text(device_id, file));
}

}  // namespace external_recorder::batches

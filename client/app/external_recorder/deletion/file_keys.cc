/*
 * Finds one listed recording by its id and turns it into the content key for a deletion plan; the
 * batches code parses the entry and builds the key.
 */
#include "external_recorder/deletion/file_keys.h"

#include "external_recorder/batches/recorder_files.h"

namespace external_recorder::deletion {

std::optional<std::string> file_key_of_item(const core::json::Value& listing, std::string_view device_id,
                                            std::string_view file_id) {
  if (!listing.is_array()) return std::nullopt;
  for (const auto& item : listing) {
    if (!item.is_object()) continue;
    auto id = item.find("id");
    // The type is tested first because get_ref throws on a value that is not a string.
    if (id == item.end() || !id->is_string() || id->get_ref<const std::string&>() != file_id) continue;
    auto file = batches::device_file_from_json(item);
    if (!file) return std::nullopt;
    return batches::recorder_source_key(device_id, *file);
  }
  return std::nullopt;
}

}  // namespace external_recorder::deletion

#pragma once
// The content key of one file of a recorder listing, for the deletion plan.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace external_recorder::deletion {

// The key of the first item whose `id` equals `file_id`; none when there is no such item, when
// that item lacks what a file entry needs (later items with the same id are not tried), or when
// the file has no key.
std::optional<std::string> file_key_of_item(const core::json::Value& listing, std::string_view device_id,
                                            std::string_view file_id);

}  // namespace external_recorder::deletion

#pragma once
// The canonical JSON text that the backend's configuration snapshot is signed over.
#include <string>
#include <string_view>

#include "core/json.h"

namespace quarrix_config {

// Objects with members in ascending byte order of their keys, arrays in order, other values in
// compact form; no white space anywhere.
std::string canonical_json(const core::json::Value& value);

// One member of an object: the key as a JSON string (two quotes when the key is not valid UTF-8),
// ":" and the canonical text of the member's value.
std::string canonical_member(const core::json::Value& object, std::string_view key);

}  // namespace quarrix_config

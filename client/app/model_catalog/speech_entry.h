#pragma once
// Look-ups in the built-in speech model inventory.
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace model_catalog {

// The first entry of the built-in speech inventory whose "id" equals `id` byte for byte, or
// "Unknown speech model".
core::Result<core::json::Value> speech_model_entry(std::string_view id);

}  // namespace model_catalog

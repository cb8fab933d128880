#pragma once
// Removal of known secret texts from JSON documents before they leave the machine (diagnostics
// bundles). Every string value and every member name is masked, at every depth.
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.h"
#include "diagnostics/credential_expressions.h"

namespace diagnostics {

// The text with every occurrence of each secret replaced by "[credential removed]", secrets
// applied in list order, each to the result of the previous one. Empty secrets are ignored.
std::string mask_credential_text(std::string_view text, std::span<const std::string> secrets);

// One object member: the key masked as a text, the value masked by mask_credentials.
std::pair<std::string, core::json::Value> mask_credential_entry(std::string_view key, const core::json::Value& value,
                                                                std::span<const std::string> secrets);

// A copy of the value with the secrets masked in every string and member name. When masking makes
// two member names equal, the member whose original name sorts last survives.
core::json::Value mask_credentials(const core::json::Value& value, std::span<const std::string> secrets);

}  // namespace diagnostics

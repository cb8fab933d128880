/*
 * Replaces known secrets in a JSON value by walking it recursively and rebuilding arrays and
 * objects as copies. mask_credentials and mask_credential_entry call each other for nested
 * members, and both end in mask_credential_text.
 */
#include "diagnostics/credential_masking.h"

namespace diagnostics {

using core::json::Value;

std::string mask_credential_text(std::string_view text, std::span<const std::string> secrets) {
  std::string out(text);
  for (const auto& secret : secrets) {
    // An empty secret would match at every position without moving the search forward, and the
    // loop below would not end.
    if (secret.empty() || out.find(secret) == std::string::npos) continue;
    std::string masked;
    size_t at = 0;
    // The search resumes behind each hit, so matches do not overlap: "aa" in "aaa" gives the
    // marker followed by "a".
    for (size_t hit; (hit = out.find(secret, at)) != std::string::npos; at = hit + secret.size()) {
      masked.append(out, at, hit - at);
      masked += kCredentialRemoved;
    }
    masked.append(out, at);
    out = std::move(masked);
  }
  return out;
}

std::pair<std::string, Value> mask_credential_entry(std::string_view key, const Value& value,
                                                    std::span<const std::string> secrets) {
  return {mask_credential_text(key, secrets), mask_credentials(value, secrets)};
}

Value mask_credentials(const Value& value, std::span<const std::string> secrets) {
  if (value.is_string()) return mask_credential_text(value.get_ref<const std::string&>(), secrets);
  if (value.is_array()) {
    Value out = Value::array();
    for (const auto& element : value) out.push_back(mask_credentials(element, secrets));
    return out;
  }
  if (value.is_object()) {
    Value out = Value::object();
    // Members come in ascending key order, so a later original key overwrites an earlier one.
    for (const auto& [key, member] : value.items()) {
      auto [masked_key, masked_value] = mask_credential_entry(key, member, secrets);
      out[masked_key] = std::move(masked_value);
    }
    return out;
  }
  // Numbers, booleans and null are copied unchanged.
  return value;
}

}  // namespace diagnostics

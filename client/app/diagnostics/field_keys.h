#pragma once
// Member keys of objects written into a diagnostics export, and the task options of its scope
// choice.
#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace diagnostics {

// The keys that stay readable when personal content is redacted (exact, case-sensitive).
extern const std::array<std::string_view, 75> redacted_field_keys;

bool is_redacted_field_key(std::string_view key);

// The export's text sanitiser (credential-like words and values removed).
using TextSanitizer = std::function<std::string(std::string_view text)>;
// The export's value sanitiser: (value, redaction switch, key the value stands under).
using ValueSanitizer =
    std::function<core::json::Value(const core::json::Value& value, bool redact_personal, std::string_view key)>;

// With redaction on, a key outside the table becomes "field-" and the first 12 hex digits of the
// SHA-256 of its UTF-8 bytes; every other key passes through the text sanitiser.
std::string redact_field_key(std::string_view key, bool redact_personal, const TextSanitizer& sanitize_text);

// An object's members with their keys exported by redact_field_key and each value passed to the
// value sanitiser under its original key. Two keys that export alike keep the later member.
core::json::Value sanitize_object_members(const core::json::Value& object, bool redact_personal,
                                          const TextSanitizer& sanitize_text,
                                          const ValueSanitizer& sanitize_value);

// The export offers at most this many tasks to choose from.
inline constexpr size_t kTaskOptionLimit = 200;

// {`id`, `label`} (both the id itself) for the first `limit` task ids, in the given order.
std::vector<core::json::Value> task_option(std::span<const std::string> task_ids, size_t limit);

}  // namespace diagnostics

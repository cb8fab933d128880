#pragma once
// Small selection, search, ordering and equality rules over JSON records that several modules
// share. Texts compare byte by byte (a prefix first); "unsigned number" is a JSON integer that
// fits an unsigned 64-bit value (anything else counts as missing). Orders are "comes before" tests
// for a stable sort.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace shared_rules {

using Json = core::json::Value;

// Selection.
std::optional<std::string> route_choice_filter(std::optional<std::string> choice);  // inherit|local|cloud
std::optional<std::string> uuid_text_filter(std::optional<std::string> text);
// A cached waveform preview is used only when it is of this form and this source; `waveform_ok`
// is the preview's own waveform check.
bool waveform_cache_accepts(const Json& cached, std::string_view source_sha256,
                            const std::function<bool(const Json&)>& waveform_ok);

// Search.
bool has_out_of_range_value(const Json& array);  // an element not a finite number in [0, 1]
bool contains_same_id(const std::vector<Json>& items, const Json& record);
std::optional<Json> find_same_span(const std::vector<Json>& items, const Json& record);
std::optional<size_t> position_of_title(const std::vector<Json>& items);
// Unicode scalar values of the messages' `content` texts; other contents count 0.
uint64_t content_character_count(const std::vector<Json>& messages);

// Ordering: keys outside `in_set` first; then "number:" < "name:" < "quote:" < any other key.
bool evidence_key_order(std::string_view x, std::string_view y, const std::set<std::string>& in_set);

}  // namespace shared_rules

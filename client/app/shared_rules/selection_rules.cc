/*
 * Small rules for accepting, finding and ordering values taken from JSON or from optional text.
 * The filters answer with the input itself or nothing, the lookups return the first match in list
 * order, and evidence_key_order is a comparison for sorting. Everything works on the arguments
 * alone, without shared state.
 */
#include "shared_rules/selection_rules.h"

#include <cmath>

#include "core/unicode.h"
#include "core/uuid.h"

namespace shared_rules {

namespace {

// A lower rank sorts earlier; a key with no known prefix ranks last.
int evidence_kind(std::string_view key) {
  if (key.starts_with("number:")) return 0;
  if (key.starts_with("name:")) return 1;
  if (key.starts_with("quote:")) return 2;
  return 3;
}

}  // namespace

// The match is exact, so "Local" gives nothing.
std::optional<std::string> route_choice_filter(std::optional<std::string> choice) {
  if (choice && (*choice == "inherit" || *choice == "local" || *choice == "cloud")) return choice;
  return std::nullopt;
}

// Returns the text as it was given, not its canonical spelling.
std::optional<std::string> uuid_text_filter(std::optional<std::string> text) {
  if (text && core::canonical_uuid(*text)) return text;
  return std::nullopt;
}

bool waveform_cache_accepts(const Json& c, std::string_view source_sha256,
                            const std::function<bool(const Json&)>& waveform_ok) {
  const Json& schema = core::json::member(c, "schema");
  // The integer test comes first, so a schema of 2.0 is refused.
  if (!schema.is_number_integer() || schema.get<int64_t>() != 2) return false;
  if (core::json::as_string(core::json::member(c, "algorithm")) != "sample-rms-v1") return false;
  if (core::json::as_string(core::json::member(c, "source_sha256")) != source_sha256) return false;
  // An empty callback refuses the cache instead of skipping the check.
  if (!waveform_ok || !waveform_ok(core::json::member(c, "waveform"))) return false;
  return c.is_object() && c.contains("rms") && !c.at("rms").is_null();
}

// Both 0 and 1 are in range, and an element that is not a number counts as out of range. A value
// that is not an array gives false, so false does not prove that there is an array.
bool has_out_of_range_value(const Json& array) {
  if (!array.is_array()) return false;
  for (const auto& v : array) {
    if (!v.is_number()) return true;
    const double d = v.get<double>();
    if (!std::isfinite(d) || d < 0.0 || d > 1.0) return true;
  }
  return false;
}

bool contains_same_id(const std::vector<Json>& items, const Json& record) {
  const Json& id = core::json::member(record, "id");
  for (const auto& i : items)
    if (core::json::strict_equal(core::json::member(i, "id"), id)) return true;
  return false;
}

std::optional<Json> find_same_span(const std::vector<Json>& items, const Json& r) {
  for (const auto& i : items)
    if (core::json::strict_equal(core::json::member(i, "surface"), core::json::member(r, "surface")) &&
        core::json::strict_equal(core::json::member(i, "start"), core::json::member(r, "start")) &&
        core::json::strict_equal(core::json::member(i, "end"), core::json::member(r, "end")))
      return i;
  return std::nullopt;
}

std::optional<size_t> position_of_title(const std::vector<Json>& items) {
  for (size_t i = 0; i < items.size(); ++i)
    if (core::json::as_string(core::json::member(items[i], "kind")) == "title") return i;
  return std::nullopt;
}

// Counts Unicode scalars, not bytes: a precomposed "é" adds 1 although it takes two bytes in
// UTF-8. Content that is not a string adds nothing.
uint64_t content_character_count(const std::vector<Json>& messages) {
  uint64_t n = 0;
  for (const auto& m : messages)
    if (auto text = core::json::as_string(core::json::member(m, "content"))) n += core::unicode::scalar_count(*text);
  return n;
}

bool evidence_key_order(std::string_view x, std::string_view y, const std::set<std::string>& in_set) {
  const bool xin = in_set.contains(std::string(x)), yin = in_set.contains(std::string(y));
  // Keys outside the set come first whatever their kind: "quote:a" outside it precedes "number:1"
  // inside it. Two keys of equal membership and kind tie, so only a stable sort keeps their order.
  if (xin != yin) return !xin;
  return evidence_kind(x) < evidence_kind(y);
}

}  // namespace shared_rules

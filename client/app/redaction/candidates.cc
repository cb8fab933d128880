/*
 * Turns the raw findings of the detectors into final candidate records with stable ids, and holds
 * the category table that gives keys their group and label. normalize_candidates is the main path:
 * it drops invalid ranges, merges findings of one category and range by provider_rank, sorts, and
 * then gives each record its context and an id from occurrence_id. Each id starts with the
 * namespace of its surface key, which occurrence_in_namespaces later compares with the surfaces at
 * hand. No state is kept between calls.
 */
#include "redaction/candidates.h"

#include <algorithm>
#include <array>
#include <map>
#include <tuple>

#include "core/digest.h"
#include "core/unicode.h"
#include "redaction/redaction_orderings.h"
#include "redaction/term_values.h"

namespace redaction {

namespace json = core::json;
using json::Value;

namespace {

// Every row needs a non-empty group, because an empty one is the answer for an unknown key. The
// array size is written out: an extra row without raising it does not compile, while a removed row
// would leave an empty record at the end.
constexpr std::array<Category, 13> kCategories{{
    {"person", "identity", "Person"},
    {"contact.phone", "identity", "Phone"},
    {"contact.email", "identity", "Email"},
    {"contact.social", "account_security", "Social account"},
    {"address.full", "identity", "Address"},
    {"identifier.government", "identity", "ID number"},
    {"identifier.financial", "identity", "Account number"},
    {"credential.secret", "account_security", "Secret"},
    {"credential.token", "account_security", "Token"},
    {"url.private", "account_security", "Private link"},
    {"organization", "business", "Organization"},
    {"money", "business", "Amount"},
    {"custom", "business", "Custom term"},
}};

// This width also shapes the window hashed into occurrence ids, so changing it changes the ids of
// existing occurrences.
constexpr size_t kContextChars = 24;
// Keeps neighbouring parts of the hashed text apart, so that "ab" then "c" does not hash like "a"
// then "bc".
constexpr char kUnitSeparator = '\x1f';

const Category* find_category(std::string_view key) {
  for (const auto& c : kCategories)
    if (c.key == key) return &c;
  return nullptr;
}

}  // namespace

std::span<const Category> categories() { return kCategories; }

std::vector<std::string_view> model_categories() {
  std::vector<std::string_view> out;
  for (const auto& c : kCategories)
    if (c.key != "custom") out.push_back(c.key);
  return out;
}

// Appends to an existing array; a target of any other type is replaced by a new array, and what it
// held is lost.
void collect_category_labels(std::span<const Category> categories, Value& target) {
  if (!target.is_array()) target = Value::array();
  for (const auto& c : categories) target.push_back(Value{{"id", std::string(c.key)}, {"label", std::string(c.label)}});
}

void category_entry_objects(std::span<const Category> rows, std::vector<Value>& out) {
  for (const auto& row : rows)
    out.push_back(Value{{"id", std::string(row.key)}, {"group", std::string(row.group)}, {"label", std::string(row.label)}});
}

Value category_catalog() {
  std::vector<Value> rows;
  category_entry_objects(categories(), rows);
  return Value(std::move(rows));
}

std::string_view category_group(std::string_view key) {
  const Category* c = find_category(key);
  return c ? c->group : std::string_view{};
}

std::string_view category_label(std::string_view key) {
  const Category* c = find_category(key);
  return c ? c->label : std::string_view{"Item"};
}

// The lower rank wins when two candidates share category and range. A missing or unknown provider
// ranks last and so gives way to every named one.
int provider_rank(std::string_view provider) {
  if (provider == "rules") return 0;
  if (provider == "speaker_directory") return 1;
  if (provider == "custom" || provider == "manual") return 2;
  if (provider == "local_model") return 3;
  return 4;
}

std::string sha256_hex(std::string_view bytes) { return core::sha256_hex(bytes); }

std::string surface_namespace(std::string_view surface_key) {
  // Keys that differ only after the first "#" share a namespace. Without a "#", find gives npos
  // and substr takes the whole key.
  return sha256_hex(surface_key.substr(0, surface_key.find('#'))).substr(0, 12);
}

// The id is 29 characters long: 12 for the namespace, the colon and 16 of the digest. The ordinal
// separates occurrences whose other four parts are equal.
std::string occurrence_id(std::string_view surface_key, std::string_view category, std::string_view text,
                          std::string_view context, uint64_t ordinal) {
  std::string material = "occ";
  for (std::string_view part : {surface_key, category, text, context}) {
    material += kUnitSeparator;
    material += part;
  }
  material += kUnitSeparator;
  material += std::to_string(ordinal);
  return surface_namespace(surface_key) + ":" + sha256_hex(material).substr(0, 16);
}

std::string context_window(std::u32string_view chars, size_t start, size_t end) {
  // The comparison avoids unsigned wrap-around near the beginning of the text. For the range 30 to
  // 35 in 50 characters the window runs from 6 to 50.
  const size_t from = start > kContextChars ? start - kContextChars : 0;
  const size_t to = std::min(end + kContextChars, chars.size());
  std::u32string window;
  bool in_space = false;
  for (size_t i = from; i < to; ++i) {
    if (core::unicode::is_white_space(chars[i])) {
      if (!in_space) window += U' ';
      in_space = true;
    } else {
      window += chars[i];
      in_space = false;
    }
  }
  return utf8_of(window);
}

std::vector<std::pair<size_t, size_t>> find_all_occurrences(std::u32string_view chars, std::u32string_view needle) {
  std::vector<std::pair<size_t, size_t>> out;
  if (needle.empty() || needle.size() > chars.size()) return out;
  // Advancing by one character, not by the needle's length, is what finds overlapping matches:
  // "aa" in "aaa" gives 0 to 2 and 1 to 3.
  for (size_t p = 0; p + needle.size() <= chars.size(); ++p) {
    if (chars.compare(p, needle.size(), needle) == 0) out.emplace_back(p, p + needle.size());
  }
  return out;
}

std::vector<std::string> item_values(const Value& item) {
  std::vector<std::string> out;
  for (auto& s : term_values(item)) {
    if (s.empty() || std::find(out.begin(), out.end(), s) != out.end()) continue;
    out.push_back(std::move(s));
  }
  return out;
}

// Compares only the part before the colon, so true means the id belongs to one of these surfaces,
// not that the occurrence still exists there.
bool occurrence_in_namespaces(std::string_view occurrence, std::span<const Value> surfaces) {
  const size_t colon = occurrence.find(':');
  if (colon == std::string_view::npos) return true;
  const std::string_view prefix = occurrence.substr(0, colon);
  return std::any_of(surfaces.begin(), surfaces.end(), [&](const Value& surface) {
    return surface_namespace(json::as_string(json::member(surface, "key")).value_or("")) == prefix;
  });
}

std::vector<std::string> candidate_categories(std::span<const Value> candidates) {
  std::vector<std::string> out;
  for (const auto& c : candidates)
    if (auto category = json::as_string(json::member(c, "category"))) out.emplace_back(*category);
  return out;
}

std::vector<Value> normalize_candidates(std::string_view surface_key, std::u32string_view chars,
                                        std::span<const Value> raw) {
  std::vector<Value> kept;
  // (category, start, end) -> index in `kept`, so a long text's thousands of candidates merge in
  // n log n rather than by rescanning the list.
  std::map<std::tuple<std::string, uint64_t, uint64_t>, size_t> index;
  for (const auto& candidate : raw) {
    const uint64_t start = json::as_unsigned(json::member(candidate, "start")).value_or(0);
    const auto end = json::as_unsigned(json::member(candidate, "end"));
    // A missing start counts as 0, but a missing end drops the candidate. In a text of 10
    // characters the range 4 to 10 stays, while 4 to 11 and the empty 4 to 4 go.
    if (!end || start >= *end || *end > chars.size()) continue;
    std::string text = utf8_of(chars.substr(start, *end - start));
    if (core::unicode::is_blank(text)) continue;
    Value c = candidate.is_object() ? candidate : Value::object();
    // Position, text and surface are written over whatever the detector supplied, so the text
    // always agrees with the range.
    c["start"] = start;
    c["end"] = *end;
    c["text"] = std::move(text);
    c["surface"] = std::string(surface_key);
    // The stored index is the place the record will take if it is new, so the push must follow
    // directly. A better-ranked duplicate replaces the record in place, which keeps the indexes
    // valid; on equal rank the first one stays.
    auto [at, inserted] = index.try_emplace(std::tuple(json::member_text(c, "category"), start, *end), kept.size());
    if (inserted) {
      kept.push_back(std::move(c));
    } else if (provider_rank(json::member_text(c, "provider")) < provider_rank(json::member_text(kept[at->second], "provider"))) {
      kept[at->second] = std::move(c);
    }
  }
  // Sorting moves the records, so `index` no longer matches `kept` from here on. It has to precede
  // the numbering below, whose ordinals follow this order.
  sort_findings(kept);
  std::map<std::tuple<std::string, std::string, std::string>, uint64_t> seen;
  for (auto& c : kept) {
    const size_t start = c["start"].get<uint64_t>(), end = c["end"].get<uint64_t>();
    std::string window = context_window(chars, start, end);
    auto key = std::tuple(json::member_text(c, "category"), c["text"].get<std::string>(), window);
    // Ordinals start at 0 for each combination of category, text and window. Of two identical
    // occurrences, the second becomes 0 and takes over the first one's id when the first
    // disappears.
    const uint64_t n = seen[key]++;
    c["id"] = occurrence_id(surface_key, std::get<0>(key), std::get<1>(key), window, n);
    c["context"] = window;
    // Unlike the window, these two texts keep their white space as it stands and leave out the
    // match itself.
    const size_t before = start > kContextChars ? start - kContextChars : 0;
    c["context_before"] = utf8_of(chars.substr(before, start - before));
    c["context_after"] = utf8_of(chars.substr(end, std::min(end + kContextChars, chars.size()) - end));
  }
  return kept;
}

// Languages stay empty and coverage stays unverified whatever the status, so even a completed run
// makes no claim of coverage.
Value privacy_model_status(std::string_view status, std::string_view reason) {
  Value categories = Value::array();
  for (auto key : model_categories()) categories.push_back(std::string(key));
  Value out{{"id", "local_model"},
            {"status", std::string(status)},
            {"reason", std::string(reason)},
            {"categories", std::move(categories)},
            {"languages", Value::array()},
            {"coverage_verified", false}};
  if (status == "ran") out["note"] = "Model candidates were added. Model language coverage is not verified.";
  return out;
}

std::u32string chars_of(std::string_view text) { return core::unicode::decode_utf8(text); }
std::string utf8_of(std::u32string_view chars) { return core::unicode::encode_utf8(chars); }

}  // namespace redaction

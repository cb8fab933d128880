/*
 * Replaces chosen values in a document's surfaces and reports where each replacement landed. For
 * each decision the visible occurrences of its values are found, and an id computed for each
 * occurrence ties it to the user's choices. Accepted occurrences become ranges that are sorted,
 * merged and written out from left to right, with positions counted in UTF-32 characters and not
 * in bytes. A conflict, a stale choice, a structural crossing or a disagreeing overlap fails the
 * whole call, so no partly redacted text is returned. stale_occurrence_choices computes the same
 * ids, so both loops must count occurrences alike.
 */
#include "redaction/apply.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "core/unicode.h"
#include "redaction/candidates.h"
#include "redaction/detection.h"

namespace redaction {

namespace json = core::json;
using json::Value;
using C = StructureClass;

namespace {

// One decision in readable form. `raw` points into the caller's decisions, so this must not
// outlive them. With the values scope, every occurrence counts except the excluded ones; otherwise
// only those in `occurrence_ids` count.
struct Decision {
  const Value* raw = nullptr;
  std::string action, id, category;
  bool values_scope = false;
  std::vector<std::string> values;
  std::set<std::string> occurrence_ids;
  std::set<std::string> excluded;
  std::vector<std::string> occurrence_list;  // the string elements in order, for the stale list
  std::string raw_replacement;
};

// One stretch of a surface to replace, from `start` up to but not including `end`, as positions in
// the surface's UTF-32 text.
struct ProtectedRange {
  std::string replacement, category, action, entity_id, value;
  size_t start = 0, end = 0;
};

// Anything but an array gives an empty list, and elements that are not strings are skipped without
// an error.
std::vector<std::string> string_elements(const Value& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& v : list)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

Decision read_decision(const Value& raw) {
  Decision d;
  d.raw = &raw;
  // A decision without a readable action is a "keep" and hides nothing.
  d.action = json::as_string(json::member(raw, "action")).value_or("keep");
  d.id = json::member_text(raw, "id");
  d.category = json::member_text(raw, "category");
  d.values_scope = json::text_is(json::member(raw, "scope"), "values");
  d.values = item_values(raw);
  d.occurrence_list = string_elements(json::member(raw, "occurrence_ids"));
  d.occurrence_ids = {d.occurrence_list.begin(), d.occurrence_list.end()};
  for (auto& e : string_elements(json::member(raw, "excluded_occurrence_ids"))) d.excluded.insert(std::move(e));
  // An action not listed here leaves the replacement empty. It is still applied, because only
  // "keep" is skipped later, and replacement_for then writes "Redacted".
  if (d.action == "hide") {
    d.raw_replacement = "[redacted]";
  } else if (d.action == "custom") {
    d.raw_replacement = normalize_replacement_text(json::member_text(raw, "replacement"));
  } else if (d.action == "pseudonym") {
    d.raw_replacement = normalize_replacement_text(json::member_text(raw, "pseudonym"));
  }
  return d;
}

bool contains_text(const Value& list, std::string_view text) {
  if (!list.is_array()) return false;
  return std::any_of(list.begin(), list.end(), [&](const Value& v) { return json::text_is(v, text); });
}

// Another decision protects the same occurrence of a shared value.
bool conflicts(std::span<const Value> decisions, const Decision& self, std::string_view value, std::string_view occurrence) {
  const Value& self_id = json::member(*self.raw, "id");
  for (const auto& other : decisions) {
    // Decisions with an equal id count as the same one, which keeps a decision from conflicting
    // with itself.
    if (json::member(other, "id") == self_id) continue;
    if (json::text_is(json::member(other, "action"), "keep")) continue;
    const auto values = item_values(other);
    if (std::find(values.begin(), values.end(), value) == values.end()) continue;
    const Value& occurrences = json::member(other, "occurrence_ids");
    if (json::text_is(json::member(other, "scope"), "values")) {
      const Value& excluded = json::member(other, "excluded_occurrence_ids");
      // An exclusion list that is missing, empty or does not name this occurrence leaves it
      // covered by the other decision.
      if (!excluded.is_array() || excluded.empty() || !contains_text(excluded, occurrence)) return true;
      // An excluded occurrence still conflicts when the other decision also names it outright.
      if (contains_text(occurrences, occurrence)) return true;
    } else if (contains_text(occurrences, occurrence)) {
      return true;
    }
  }
  return false;
}

// A chosen occurrence is stale only while its value still stands in the document: one whose value
// is gone from every surface (a value an edited copy showed, the edit undone) hides nothing, and
// the document is written as if it were not named.
bool value_stands(const Decision& d, std::span<const std::u32string> texts) {
  for (const auto& value : d.values) {
    const std::u32string needle = chars_of(value);
    for (const auto& text : texts)
      if (!find_visible_occurrences(text, needle).empty()) return true;
  }
  return false;
}

bool graph_delimiter(char32_t c) {
  return c == U'"' || c == U'(' || c == U')' || c == U'<' || c == U'>' || c == U'[' || c == U']' || c == U'{' ||
         c == U'|' || c == U'}';
}

// Gives the structure class that a range lies in, or the error that forbids replacing it. The
// first character decides the class and the others must agree. Without a mask, or with a start
// beyond its end, the range counts as plain and is not checked further.
core::Result<C> structure_check(const std::optional<std::vector<C>>& mask, std::u32string_view chars, size_t start,
                                size_t end) {
  if (!mask || start >= mask->size()) return C::plain;
  const C c = (*mask)[start];
  if (c == C::delimiter) return core::fail(std::string(kDelimiterText));
  if (c == C::graph_block)
    for (size_t i = start; i < end; ++i)
      if (graph_delimiter(chars[i])) return core::fail(std::string(kDelimiterText));
  // A range that begins in plain text and runs into inline code fails here, as does one that runs
  // past the end of the mask.
  for (size_t i = start; i < end; ++i)
    if (i >= mask->size() || (*mask)[i] != c) return core::fail(std::string(kCrossingText));
  return c;
}

bool alphanumeric(char32_t c) { return core::unicode::is_alphabetic(c) || core::unicode::is_numeric(c); }

// Encodes every byte except ASCII letters and digits, punctuation such as "-" included. "é b" is
// the bytes C3 A9 20 62 and becomes "%C3%A9%20b". The bytes are read as unsigned so that those
// above 7F format as two hex digits.
std::string percent_encode(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) {
      out += static_cast<char>(b);
    } else {
      out += fmt::format("%{:02X}", b);
    }
  }
  return out;
}

// Working byte by byte is sound because the escaped characters are all ASCII, and no byte of a
// longer UTF-8 sequence can equal one. "[redacted]" becomes "\[redacted\]".
std::string escape_inline(std::string_view text) {
  static constexpr std::string_view kEscaped = "\\`*_{}[]()<>#+-.!|~";
  std::string out;
  for (char c : text) {
    if (kEscaped.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Fits the replacement to the place it is written to, so that it cannot break the Markdown around
// it. The result is never empty, so a hidden value always leaves a visible trace.
std::string replacement_for(const Decision& d, bool markdown, C c) {
  if (!markdown) return d.raw_replacement.empty() ? "Redacted" : d.raw_replacement;
  const std::string s = normalize_replacement_text(d.raw_replacement);
  std::string result;
  switch (c) {
    case C::inline_code:
    case C::code_block:
      // Backslash escapes have no effect inside code, so characters that could close the code are
      // dropped instead.
      for (char ch : s)
        if (ch != '`' && ch != '~') result += ch;
      break;
    case C::graph_block: {
      std::u32string out;
      // Keeps only letters and digits: "Person 1" becomes "Person_1".
      for (char32_t ch : chars_of(s)) out += alphanumeric(ch) ? ch : U'_';
      result = utf8_of(out);
      break;
    }
    case C::link_destination:
    case C::tag_body:
      result = percent_encode(s);
      break;
    default:
      result = escape_inline(normalize_replacement_text(s));
      break;
  }
  // Leading and trailing underscores are set aside for the test alone. In a graph block "***"
  // turns into "___", which says nothing and so gives way to "Redacted", while "_A_" is returned
  // as it is.
  std::string_view core_text = result;
  while (!core_text.empty() && core_text.front() == '_') core_text.remove_prefix(1);
  while (!core_text.empty() && core_text.back() == '_') core_text.remove_suffix(1);
  if (core::unicode::trim(core_text).empty()) return "Redacted";
  return result;
}

}  // namespace

// Makes a replacement fit on one line: tabs and line breaks become spaces, other control
// characters below 0x20 and 0x7F are dropped, and the ends are trimmed. Runs of spaces inside
// stay. The result may be empty, which callers have to allow for.
std::string normalize_replacement_text(std::string_view text) {
  std::u32string out;
  for (char32_t c : chars_of(text)) {
    if (c == U'\t' || c == U'\n' || c == U'\r') {
      out += U' ';
    } else if (c >= 0x20 && c != 0x7F) {
      out += c;
    }
  }
  return std::string(core::unicode::trim(utf8_of(out)));
}

std::vector<std::u32string> surface_texts(std::span<const Value> surfaces) {
  std::vector<std::u32string> out;
  for (const auto& s : surfaces) out.push_back(chars_of(json::member_text(s, "text")));
  return out;
}

// Masks, texts and surfaces are matched by index, so `texts` must come from the same surfaces in
// the same order.
std::vector<std::optional<std::vector<C>>> structure_masks(std::span<const Value> surfaces,
                                                           std::span<const std::u32string> texts,
                                                           std::string_view format) {
  std::vector<std::optional<std::vector<C>>> out;
  for (size_t i = 0; i < surfaces.size(); ++i) out.push_back(surface_structure_mask(surfaces[i], texts[i], format));
  return out;
}

core::Result<AppliedRedaction> apply_redactions(std::span<const Value> surfaces, std::span<const Value> decisions,
                                                std::string_view format) {
  const std::vector<std::u32string> texts = surface_texts(surfaces);
  const auto masks = structure_masks(surfaces, texts, format);
  std::vector<std::vector<ProtectedRange>> ranges(surfaces.size());
  AppliedRedaction out;

  // Counts how often the decisions that hide something list each value. A value counted once
  // cannot be shared, which spares it the search through all the decisions below.
  std::map<std::string, size_t> value_index;
  std::vector<Decision> read;
  for (const auto& raw : decisions) read.push_back(read_decision(raw));
  for (const auto& d : read) {
    if (d.action == "keep") continue;
    for (const auto& v : d.values) ++value_index[v];
  }

  for (const auto& d : read) {
    if (d.action == "keep") continue;
    std::set<std::string> found;
    for (size_t s = 0; s < surfaces.size(); ++s) {
      const std::string key = json::member_text(surfaces[s], "key");
      // Titles are treated as plain text even in a Markdown document, so their replacements are
      // not escaped.
      const bool markdown = format == "md" && !json::text_is(json::member(surfaces[s], "kind"), "title");
      // Numbers the occurrences that have the same value and the same surrounding text, starting
      // again for each surface and each decision. Two identical lines thus give 0 and 1 and get
      // different ids.
      std::map<std::pair<std::string, std::string>, uint64_t> ordinals;
      for (const auto& value : d.values) {
        for (const auto& [start, end] : find_visible_occurrences(texts[s], chars_of(value))) {
          const std::string window = context_window(texts[s], start, end);
          // The number moves on before any occurrence is skipped. If excluded ones were not
          // counted, the ids of those after them would change.
          const uint64_t n = ordinals[{value, window}]++;
          const std::string occurrence = occurrence_id(key, d.category, value, window, n);
          if (d.values_scope) {
            if (d.excluded.contains(occurrence)) continue;
            // Only decisions with the values scope ask this. Two that name single occurrences meet
            // in the overlap check further down, where equal replacements are merged.
            if (value_index[value] > 1 && conflicts(decisions, d, value, occurrence))
              return core::fail(fmt::format(fmt::runtime(kConflictText), value));
          } else {
            if (!d.occurrence_ids.contains(occurrence)) continue;
            found.insert(occurrence);
          }
          const C c = TRY(structure_check(masks[s], texts[s], start, end));
          ranges[s].push_back({replacement_for(d, markdown, c), d.category, d.action, d.id, value, start, end});
          // Set only when a custom replacement is really applied; a custom decision that matches
          // nothing leaves it unset.
          if (d.action == "custom") out.custom_replacement = true;
        }
      }
    }
    if (!d.values_scope && value_stands(d, texts)) {
      // Each chosen id that belongs to these surfaces must have been met above. Leaving one out
      // silently would let text through that the user chose to hide.
      for (const auto& id : d.occurrence_ids)
        if (!found.contains(id) && occurrence_in_namespaces(id, surfaces))
          return core::fail(fmt::format(fmt::runtime(kStaleOccurrenceText), id));
    }
  }

  for (size_t s = 0; s < surfaces.size(); ++s) {
    auto& list = ranges[s];
    // At the same start the longer range comes first, so the shorter one falls inside it. The
    // stable sort keeps equal ranges in the order of the decisions, which settles whose details
    // are reported.
    std::stable_sort(list.begin(), list.end(), [](const ProtectedRange& a, const ProtectedRange& b) {
      return a.start != b.start ? a.start < b.start : a.end > b.end;
    });
    std::vector<ProtectedRange> kept;
    for (auto& r : list) {
      // Ranges 3 to 10 and 8 to 12 with the same replacement become 3 to 12, written once with the
      // category, id and value of the first. Ranges that only touch, such as 3 to 8 and 8 to 12,
      // stay separate.
      if (!kept.empty() && r.start < kept.back().end) {
        if (r.replacement != kept.back().replacement) return core::fail(std::string(kOverlapText));
        kept.back().end = std::max(kept.back().end, r.end);
        continue;
      }
      kept.push_back(std::move(r));
    }
    const std::u32string& chars = texts[s];
    std::u32string written;
    size_t pos = 0;
    for (const auto& r : kept) {
      written += chars.substr(pos, r.start - pos);
      const std::u32string replacement = chars_of(r.replacement);
      // Taken before the replacement is appended, so the span points into the new text. In "Call
      // Anna now", hiding "Anna" at 5 to 9 with "[redacted]" gives an output span of 5 to 15.
      const size_t output_start = written.size();
      written += replacement;
      out.spans.push_back(Value{{"surface", json::member(surfaces[s], "key")},
                                {"start", r.start},
                                {"end", r.end},
                                {"output_start", output_start},
                                {"output_end", output_start + replacement.size()},
                                {"category", r.category},
                                {"action", r.action},
                                {"entity_id", r.entity_id},
                                {"value", r.value}});
      pos = r.end;
    }
    // Copies what follows the last range, or the whole text when nothing in this surface was
    // hidden.
    written += chars.substr(pos);
    out.texts.push_back(utf8_of(written));
  }
  return out;
}

// Lists every stale choice, where apply_redactions stops with an error at the first. Decisions
// with the values scope name no occurrences to go stale and are passed over.
std::vector<Value> stale_occurrence_choices(std::span<const Value> surfaces, std::span<const Value> decisions) {
  const std::vector<std::u32string> texts = surface_texts(surfaces);
  std::vector<Value> out;
  for (const auto& raw : decisions) {
    if (json::text_is(json::member(raw, "action"), "keep")) continue;
    const Decision d = read_decision(raw);
    if (d.values_scope || !value_stands(d, texts)) continue;
    std::set<std::string> current;
    for (size_t s = 0; s < surfaces.size(); ++s) {
      const std::string key = json::member_text(surfaces[s], "key");
      std::map<std::pair<std::string, std::string>, uint64_t> ordinals;
      for (const auto& value : d.values)
        for (const auto& [start, end] : find_visible_occurrences(texts[s], chars_of(value))) {
          const std::string window = context_window(texts[s], start, end);
          // The key, category, value, window and running number must be formed just as in
          // apply_redactions, or valid choices would be listed as stale.
          current.insert(occurrence_id(key, d.category, value, window, ordinals[{value, window}]++));
        }
    }
    // Walks the list instead of the set, so the results keep the decision's own order and an id
    // given twice is reported twice.
    for (const auto& id : d.occurrence_list) {
      // An id with a colon that belongs to none of these surfaces is passed over. One without a
      // colon goes straight to the lookup and is reported if it is not found.
      if (id.find(':') != std::string::npos && !occurrence_in_namespaces(id, surfaces)) continue;
      if (current.contains(id)) continue;
      out.push_back(Value{{"entity_id", json::member(raw, "id")},
                          {"occurrence_id", id},
                          {"values", json::member(raw, "values")}});
    }
  }
  return out;
}

std::string surfaces_json(std::span<const Value> surfaces) {
  // Starts as an explicit array so that no surfaces at all gives an empty array and not null.
  Value array = Value::array();
  for (const auto& s : surfaces) array.push_back(s);
  return json::write_compact(array);
}

}  // namespace redaction

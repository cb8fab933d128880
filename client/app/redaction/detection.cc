/*
 * Finds redaction candidates in a text without a model and reports which scripts the text uses.
 * Rule hits arrive as byte spans over the UTF-8 text, are turned into character offsets through
 * byte_to_char_map and are kept only if validate_rule_candidate accepts them. Where the text holds
 * default-ignorable characters, the search runs on a copy without them and the hits are mapped
 * back, so the ranges handed out index the caller's own characters. The text and chars arguments
 * must be the same text in two encodings. No state is kept between calls.
 */
#include "redaction/detection.h"

#include <algorithm>
#include <map>

#include "core/unicode.h"
#include "core/unicode_ignorable.h"
#include "redaction/redaction_format_rules.h"

namespace redaction {

namespace json = core::json;
using json::Value;

namespace {

Value raw_candidate(std::string_view category, size_t start, size_t end, std::string_view provider,
                    std::string_view confidence) {
  return Value{{"category", std::string(category)},
               {"start", start},
               {"end", end},
               {"provider", std::string(provider)},
               {"confidence", std::string(confidence)}};
}

size_t ascii_digits(std::u32string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char32_t c) { return c >= U'0' && c <= U'9'; }));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The marks are matched as substrings of the lower-cased query, not as parameter names: "?Auth=1"
// counts, and so does "?author=1". A link without a query is private only through the user part
// tested first.
bool private_link(std::string_view link) {
  static constexpr std::string_view kQueryMarks[] = {
      "token",     "access_token", "api_key",  "apikey", "key=", "signature",       "sig=",      "secret",
      "password",  "pwd",          "session",  "auth",   "x-amz-signature", "credential", "expires"};
  const std::string lower = ascii_lower(link);
  if (const size_t scheme = lower.find("://"); scheme != std::string::npos) {
    std::string_view rest = std::string_view(lower).substr(scheme + 3);
    if (rest.substr(0, rest.find('/')).find('@') != std::string_view::npos) return true;
  }
  const size_t question = lower.find('?');
  if (question == std::string::npos) return false;
  const std::string_view query = std::string_view(lower).substr(question + 1);
  return std::any_of(std::begin(kQueryMarks), std::end(kQueryMarks),
                     [&](std::string_view mark) { return query.find(mark) != std::string_view::npos; });
}

bool all_ascii_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool generic_speaker_label(std::string_view name) {
  if (name.size() > 7 && ascii_lower(name.substr(0, 8)) == "speaker ") {
    // "Speaker 12" is generic, "Speaker Anna" is a name. An empty remainder is not a number, so it
    // does not count as generic either.
    return all_ascii_digits(core::unicode::trim(name.substr(8)));
  }
  for (std::string_view prefix : {std::string_view("说话人"), std::string_view("发言人")}) {
    // Each prefix takes 9 bytes in UTF-8, three for each of its three characters. The trim lets
    // the number follow with or without a space.
    if (name.size() >= 9 && name.starts_with(prefix)) return all_ascii_digits(core::unicode::trim(name.substr(prefix.size())));
  }
  return false;
}

// A text without the characters a person does not see, and for each character kept the index it
// had: a value with a zero-width space or soft hyphen typed inside is found whole.
struct Visible {
  std::u32string chars;
  std::vector<size_t> origin;
};

// For "a", a zero-width space and "b" this gives chars "ab" and origin {0, 2}; the two stay
// equally long, and origin is strictly increasing.
Visible visible_of(std::u32string_view chars) {
  Visible out;
  out.chars.reserve(chars.size());
  out.origin.reserve(chars.size());
  for (size_t i = 0; i < chars.size(); ++i)
    if (!core::unicode::is_default_ignorable(chars[i])) {
      out.chars += chars[i];
      out.origin.push_back(i);
    }
  return out;
}

bool has_ignorable(std::u32string_view chars) {
  return std::any_of(chars.begin(), chars.end(), [](char32_t c) { return core::unicode::is_default_ignorable(c); });
}

core::Result<std::vector<Value>> rule_candidates_of(std::string_view text, std::u32string_view chars) {
  const std::vector<uint32_t> map = byte_to_char_map(text);
  std::vector<Value> raw;
  for (const auto& found : TRY(scan_format_rules(text))) {
    if (found.span.start >= found.span.end) continue;
    // The rules count bytes and the candidates count characters. In "é1" the digit is bytes [2,
    // 3), which the map {0, 0, 1, 2} turns into characters [1, 2). The clamps keep both lookups
    // inside the map.
    const size_t start = map[std::min(found.span.start, text.size())];
    const size_t end = std::min<size_t>(map[std::min(found.span.end, text.size())], chars.size());
    if (start >= end) continue;
    raw.push_back(raw_candidate(found.kind, start, end, "rules", "rule"));
  }
  std::vector<Value> out;
  for (auto& candidate : raw)
    if (validate_rule_candidate(candidate, chars)) out.push_back(std::move(candidate));
  return out;
}

}  // namespace

// "aé" is three bytes and gives {0, 1, 1, 2}: both bytes of é share index 1, and the extra entry
// lets an exclusive end at the end of the text be looked up.
std::vector<uint32_t> byte_to_char_map(std::string_view text) {
  std::vector<uint32_t> map(text.size() + 1);
  uint32_t index = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // A continuation byte belongs to the character its lead byte started.
    if (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++index;
    map[i] = index;
  }
  map[text.size()] = text.empty() ? 0 : index + 1;
  return map;
}

core::Result<std::vector<Value>> detect_rule_candidates(std::string_view text, std::u32string_view chars) {
  if (!has_ignorable(chars)) return rule_candidates_of(text, chars);
  // The rules read the text as a person sees it; each find covers the characters it was read from.
  const Visible visible = visible_of(chars);
  std::vector<Value> out = TRY(rule_candidates_of(utf8_of(visible.chars), visible.chars));
  for (auto& c : out) {
    const size_t start = json::as_unsigned(c["start"]).value_or(0);
    const size_t end = json::as_unsigned(c["end"]).value_or(0);
    c["start"] = visible.origin[start];
    // The end is exclusive, so the last matched character is mapped and one added. Looking up
    // origin[end] would run past the table for a match at the end of the text, and elsewhere would
    // take in ignorable characters that follow the value. The range is never empty here because
    // rule_candidates_of drops empty ones, so end - 1 cannot wrap.
    c["end"] = visible.origin[end - 1] + 1;
  }
  return out;
}

std::vector<std::pair<size_t, size_t>> find_visible_occurrences(std::u32string_view chars, std::u32string_view needle) {
  if (!has_ignorable(chars) && !has_ignorable(needle)) return find_all_occurrences(chars, needle);
  const Visible visible = visible_of(chars);
  // The needle is stripped as well, so a term saved with a soft hyphen in it still matches text
  // that has none.
  const std::u32string wanted = core::unicode::without_default_ignorables(needle);
  std::vector<std::pair<size_t, size_t>> out;
  for (const auto& [start, end] : find_all_occurrences(visible.chars, wanted))
    out.emplace_back(visible.origin[start], visible.origin[end - 1] + 1);
  return out;
}

bool validate_rule_candidate(const Value& candidate, std::u32string_view chars) {
  const auto start = json::as_unsigned(json::member(candidate, "start"));
  const auto end = json::as_unsigned(json::member(candidate, "end"));
  // Checked before substr, which throws when the start lies beyond the text.
  if (!start || !end || *start >= *end || *end > chars.size()) return false;
  const std::u32string_view text = chars.substr(*start, *end - *start);
  const std::string category = json::member_text(candidate, "category");
  if (category == "url.private") return private_link(utf8_of(text));
  if (category == "identifier.financial") {
    const size_t digits = ascii_digits(text);
    // Only the number of digits is checked, with separators left out of the count: "4111 1111 1111
    // 1111" has 16 and passes.
    return digits >= 13 && digits <= 19;
  }
  if (category == "contact.phone") {
    const size_t digits = ascii_digits(text);
    return digits >= 7 && digits <= 15;
  }
  // Every other category stands on the rule's match alone.
  return true;
}

std::vector<std::string> speaker_directory_names(const Value& document) {
  std::vector<std::string> out;
  const Value& names = json::member(document, "speaker_names");
  if (!names.is_object()) return out;
  // The value type keeps object members sorted by key, which is the order wanted here.
  for (const auto& [key, value] : names.items()) {
    if (!value.is_string()) continue;
    const std::string name(core::unicode::trim(value.get_ref<const std::string&>()));
    if (name.empty() || generic_speaker_label(name)) continue;
    // Two keys with the same trimmed name yield one entry, at the place of the first.
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

std::vector<Value> term_candidates(std::u32string_view chars, std::span<const RedactionTerm> terms,
                                   std::string_view provider, std::string_view confidence) {
  // Hits are listed term by term, then by position, so ranges of different terms can overlap or
  // coincide here.
  std::vector<Value> out;
  for (const auto& term : terms) {
    const std::u32string needle = chars_of(term.text);
    for (const auto& [start, end] : find_visible_occurrences(chars, needle))
      out.push_back(raw_candidate(term.category, start, end, provider, confidence));
  }
  return out;
}

TextLanguages detect_text_languages(std::u32string_view chars) {
  // The judgement is by script, not by language: "café" sets en through its ASCII letters and
  // other through é.
  bool en = false, zh = false, other = false;
  for (char32_t c : chars) {
    if ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z')) {
      en = true;
    } else if ((c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF)) {
      zh = true;
    } else if (c >= 0xAA && core::unicode::is_alphabetic(c)) {
      // U+00AA is the first alphabetic character beyond the ASCII letters, so the bound spares
      // digits and common punctuation the lookup.
      other = true;
    }
  }
  TextLanguages out;
  if (en) out.languages.push_back("en");
  if (zh) out.languages.push_back("zh");
  out.undetermined_language = other;
  return out;
}

}  // namespace redaction

#include "redaction/detection.h"

#include <algorithm>
#include <map>

#include "core/unicode.h"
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
    return all_ascii_digits(core::unicode::trim(name.substr(8)));
  }
  for (std::string_view prefix : {std::string_view("说话人"), std::string_view("发言人")}) {
    if (name.size() >= 9 && name.starts_with(prefix)) return all_ascii_digits(core::unicode::trim(name.substr(prefix.size())));
  }
  return false;
}

}  // namespace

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
  const std::vector<uint32_t> map = byte_to_char_map(text);
  std::vector<Value> raw;
  for (const auto& found : TRY(scan_format_rules(text))) {
    if (found.span.start >= found.span.end) continue;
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

bool validate_rule_candidate(const Value& candidate, std::u32string_view chars) {
  const auto start = json::as_unsigned(json::member(candidate, "start"));
  const auto end = json::as_unsigned(json::member(candidate, "end"));
  if (!start || !end || *start >= *end || *end > chars.size()) return false;
  const std::u32string_view text = chars.substr(*start, *end - *start);
  const std::string category = json::member_text(candidate, "category");
  if (category == "url.private") return private_link(utf8_of(text));
  if (category == "identifier.financial") {
    const size_t digits = ascii_digits(text);
    return digits >= 13 && digits <= 19;
  }
  if (category == "contact.phone") {
    const size_t digits = ascii_digits(text);
    return digits >= 7 && digits <= 15;
  }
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
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

std::vector<Value> term_candidates(std::u32string_view chars, std::span<const RedactionTerm> terms,
                                   std::string_view provider, std::string_view confidence) {
  std::vector<Value> out;
  for (const auto& term : terms) {
    const std::u32string needle = chars_of(term.text);
    for (const auto& [start, end] : find_all_occurrences(chars, needle))
      out.push_back(raw_candidate(term.category, start, end, provider, confidence));
  }
  return out;
}

TextLanguages detect_text_languages(std::u32string_view chars) {
  bool en = false, zh = false, other = false;
  for (char32_t c : chars) {
    if ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z')) {
      en = true;
    } else if ((c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF)) {
      zh = true;
    } else if (c >= 0xAA && core::unicode::is_alphabetic(c)) {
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

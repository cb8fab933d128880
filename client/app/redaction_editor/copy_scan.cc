#include "redaction_editor/copy_scan.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>
#include <utility>

#include "core/unicode.h"
#include "core/unicode_ignorable.h"
#include "redaction/apply.h"
#include "redaction/candidates.h"
#include "redaction/detection.h"
#include "redaction/presend.h"

namespace redaction_editor {

namespace json = core::json;
using json::Value;
using redaction::RedactionTerm;

namespace {

// A text as a person reads it: compatibility forms folded to their plain characters (full-width
// and mathematical digits and letters, the full-width "@"), every decimal digit of any script
// as its ASCII digit, and the characters that show nothing (zero-width space, soft hyphen,
// direction marks) left out. `origin[i]` is the index in the given text of the character folded[i] came
// from, so a range found in the folded text maps back to the text as written.
struct Folded {
  std::u32string text;
  std::vector<size_t> origin;
};

void append_folded(char32_t c, std::u32string& out) {
  // Plain ASCII is its own form: the common text costs no normalisation.
  if (c < 0x80) {
    out += c;
    return;
  }
  if (core::unicode::is_default_ignorable(c)) return;
  if (u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER) {
    if (const int32_t digit = u_charDigitValue(static_cast<UChar32>(c)); digit >= 0 && digit <= 9) {
      out += static_cast<char32_t>(U'0' + digit);
      return;
    }
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status) || nfkc == nullptr || nfkc->isNormalized(icu::UnicodeString(static_cast<UChar32>(c)), status)) {
    out += c;
    return;
  }
  status = U_ZERO_ERROR;
  const icu::UnicodeString normalized = nfkc->normalize(icu::UnicodeString(static_cast<UChar32>(c)), status);
  if (U_FAILURE(status) || normalized.isEmpty()) {
    out += c;
    return;
  }
  for (int32_t i = 0; i < normalized.length();) {
    const UChar32 part = normalized.char32At(i);
    // A digit inside the folded form (a circled digit's) counts as the digit too.
    const int32_t digit = u_charType(part) == U_DECIMAL_DIGIT_NUMBER ? u_charDigitValue(part) : -1;
    out += digit >= 0 && digit <= 9 ? static_cast<char32_t>(U'0' + digit) : static_cast<char32_t>(part);
    i += U16_LENGTH(part);
  }
}

Folded fold(std::u32string_view text) {
  Folded out;
  out.text.reserve(text.size());
  out.origin.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    append_folded(text[i], out.text);
    out.origin.resize(out.text.size(), i);
  }
  return out;
}

std::string folded_text(std::string_view text) { return redaction::utf8_of(fold(redaction::chars_of(text)).text); }

// Ranges of the folded text as ranges of the text it was folded from.
std::vector<std::pair<size_t, size_t>> unfolded(const Folded& folded, std::vector<std::pair<size_t, size_t>> ranges) {
  std::vector<std::pair<size_t, size_t>> out;
  for (const auto& [start, end] : ranges) {
    if (start >= end || end > folded.origin.size()) continue;
    const std::pair<size_t, size_t> range{folded.origin[start], folded.origin[end - 1] + 1};
    if (std::find(out.begin(), out.end(), range) == out.end()) out.push_back(range);
  }
  return out;
}

std::string kept_characters(std::string_view text, bool letters) {
  std::string out;
  for (char32_t c : redaction::chars_of(text))
    if ((c >= U'0' && c <= U'9') || (letters && core::unicode::is_alphabetic(c))) out += core::unicode::encode_utf8(c);
  return core::unicode::to_lower(out);
}

// The lower-case text without its white space: an address read aloud or typed with spaces.
std::string without_white_space(std::string_view text) {
  std::string out;
  for (char32_t c : redaction::chars_of(text))
    if (!core::unicode::is_white_space(c)) out += core::unicode::encode_utf8(c);
  return core::unicode::to_lower(out);
}

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// What may stand between two groups of a phone number's digits.
bool is_phone_separator(char32_t c) {
  return core::unicode::is_white_space(c) || c == U'.' || c == U'-' || c == U'(' || c == U')' || c == U'/' ||
         c == U'+' || c == U'\u2010' || c == U'\u2011' || c == U'\u2012' || c == U'\u2013' || c == U'\u2014' ||
         c == U'\u00B7';
}

// Runs of digits of one written number, joined by up to three separator characters; every stretch
// of whole groups whose digits are the value's (or the value without its country code) is a form.
std::vector<std::pair<size_t, size_t>> phone_forms(std::string_view value, std::u32string_view text) {
  std::string digits;
  for (char32_t c : redaction::chars_of(value))
    if (is_ascii_digit(c)) digits += static_cast<char>(c);
  std::vector<std::pair<size_t, size_t>> out;
  if (digits.size() < 7) return out;
  struct Group {
    size_t start, end;
  };
  std::vector<std::vector<Group>> chains(1);
  for (size_t i = 0; i < text.size();) {
    if (!is_ascii_digit(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && is_ascii_digit(text[end])) ++end;
    chains.back().push_back({i, end});
    // The next group belongs to this number only when one to three separators lead to it.
    size_t gap = end;
    while (gap < text.size() && gap - end <= 3 && is_phone_separator(text[gap])) ++gap;
    if (!(gap > end && gap - end <= 3 && gap < text.size() && is_ascii_digit(text[gap]))) chains.emplace_back();
    i = end;
  }
  for (const auto& chain : chains)
    for (size_t a = 0; a < chain.size(); ++a) {
      std::string spelled;
      for (size_t b = a; b < chain.size(); ++b) {
        for (size_t k = chain[b].start; k < chain[b].end; ++k) spelled += static_cast<char>(text[k]);
        if (spelled.size() > digits.size() + 3) break;
        if (same_found_value("contact.phone", digits, spelled)) out.emplace_back(chain[a].start, chain[b].end);
      }
    }
  // The number with its country code is one form, not two.
  std::vector<std::pair<size_t, size_t>> widest;
  for (const auto& r : out)
    if (std::none_of(out.begin(), out.end(), [&](const auto& o) { return o != r && o.first <= r.first && r.second <= o.second; }))
      widest.push_back(r);
  return widest;
}

char32_t folded(char32_t c) {
  const std::u32string lower = core::unicode::full_lowercase(c);
  return lower.size() == 1 ? lower[0] : c;
}

// The address's characters in any letter case, with any white space on either side of its "@" and
// its full stops.
std::vector<std::pair<size_t, size_t>> address_forms(std::string_view value, std::u32string_view text) {
  const std::u32string wanted = redaction::chars_of(value);
  std::vector<std::pair<size_t, size_t>> out;
  if (wanted.empty()) return out;
  for (size_t start = 0; start < text.size(); ++start) {
    if (folded(text[start]) != folded(wanted[0])) continue;
    size_t t = start;
    bool matched = true;
    for (size_t w = 0; w < wanted.size() && matched; ++w) {
      const bool joint = wanted[w] == U'@' || wanted[w] == U'.';
      if (joint)
        while (t < text.size() && core::unicode::is_white_space(text[t])) ++t;
      matched = t < text.size() && folded(text[t]) == folded(wanted[w]);
      ++t;
      if (matched && joint && w + 1 < wanted.size())
        while (t < text.size() && core::unicode::is_white_space(text[t])) ++t;
    }
    if (matched) out.emplace_back(start, t);
  }
  return out;
}

// Replacement texts a copy writes where a choice applied: what stands inside them is no found value.
std::vector<std::string> written_replacements(const Value& plan) {
  std::vector<std::string> out{"[redacted]", "\\[redacted\\]", "_redacted_", "Redacted"};
  const Value& entities = json::member(plan, "entities");
  if (entities.is_array())
    for (const auto& d : entities)
      for (const char* member : {"replacement", "pseudonym"})
        if (auto text = json::as_string(json::member(d, member)); text && !core::unicode::is_blank(*text))
          out.emplace_back(redaction::normalize_replacement_text(*text));
  return out;
}

bool kept_by_choice(const Value& plan, const Value& candidate) {
  const std::string category = json::member_text(candidate, "category");
  const std::string text = json::member_text(candidate, "text");
  const Value& entities = json::member(plan, "entities");
  if (!entities.is_array()) return false;
  for (const auto& d : entities) {
    const Value& excluded = json::member(d, "excluded_occurrence_ids");
    const bool keeps = json::text_is(json::member(d, "action"), "keep") ||
                       (json::text_is(json::member(d, "scope"), "values") && excluded.is_array() && !excluded.empty());
    if (!keeps) continue;
    for (const auto& value : redaction::item_values(d))
      if (same_found_value(category, value, text)) return true;
  }
  return false;
}

}  // namespace

bool same_found_value(std::string_view category, std::string_view a_written, std::string_view b_written) {
  if (a_written == b_written) return true;
  // A secret only by its exact text, but for the characters that show nothing.
  if (category.starts_with("credential.")) {
    const std::u32string a = core::unicode::without_default_ignorables(redaction::chars_of(a_written));
    return !a.empty() && a == core::unicode::without_default_ignorables(redaction::chars_of(b_written));
  }
  // Full-width digits or letters, or the digits of another script, read as the same value.
  const std::string a_folded = folded_text(a_written), b_folded = folded_text(b_written);
  const std::string_view a = a_folded, b = b_folded;
  if (a == b && !a.empty()) return true;
  if (category == "contact.phone") {
    std::string x = kept_characters(a, false), y = kept_characters(b, false);
    if (x.size() > y.size()) std::swap(x, y);
    // A number with and without its country code: up to three more leading digits.
    return x.size() >= 7 && y.ends_with(x) && y.size() - x.size() <= 3;
  }
  if (category.starts_with("identifier.")) {
    const std::string x = kept_characters(a, true);
    return !x.empty() && x == kept_characters(b, true);
  }
  if (category == "contact.email") {
    const std::string x = without_white_space(a);
    return !x.empty() && x == without_white_space(b);
  }
  const std::string x = core::unicode::to_lower(core::unicode::trim(core::unicode::collapse_white_space(a)));
  return !x.empty() && x == core::unicode::to_lower(core::unicode::trim(core::unicode::collapse_white_space(b)));
}

std::vector<std::pair<size_t, size_t>> value_forms(std::string_view category, std::string_view value,
                                                   std::u32string_view text) {
  if (category == "contact.phone" || category == "contact.email") {
    const Folded folded = fold(text);
    const std::string plain = folded_text(value);
    return unfolded(folded, category == "contact.phone" ? phone_forms(plain, folded.text) : address_forms(plain, folded.text));
  }
  return redaction::find_visible_occurrences(text, redaction::chars_of(value));
}

core::Result<std::vector<Value>> unkept_found_values(const Value& memo, const WrittenCopy& copy, const Value& plan,
                                                     std::span<const Value> reviewed) {
  std::vector<Value> written;
  for (size_t i = 0; i < copy.surfaces.size() && i < copy.texts.size(); ++i) {
    Value surface = copy.surfaces[i];
    surface["text"] = copy.texts[i];
    written.push_back(std::move(surface));
  }
  std::vector<Value> found = TRY(scan_export_copy(memo, written, plan, Value::object()));
  std::vector<RedactionTerm> reviewed_terms;
  for (const auto& c : reviewed) {
    const auto category = json::as_string(json::member(c, "category"));
    const auto text = json::as_string(json::member(c, "text"));
    if (category && text) reviewed_terms.push_back({std::string(*category), std::string(*text)});
  }
  if (!reviewed_terms.empty())
    for (const auto& surface : written) {
      const std::u32string chars = redaction::chars_of(json::member_text(surface, "text"));
      const auto raw = redaction::term_candidates(chars, reviewed_terms, "local_model", "model");
      for (auto& c : redaction::normalize_candidates(json::member_text(surface, "key"), chars, raw))
        found.push_back(std::move(c));
    }
  // A value a choice names, written in another form a person reads as the same value.
  const Value& entities = json::member(plan, "entities");
  if (entities.is_array())
    for (const auto& surface : written) {
      const std::u32string chars = redaction::chars_of(json::member_text(surface, "text"));
      std::vector<Value> raw;
      for (const auto& d : entities) {
        const Value& category = json::member(d, "category");
        const std::string cat = category.is_string() ? category.get<std::string>() : "custom";
        for (const auto& value : redaction::item_values(d))
          for (const auto& [start, end] : value_forms(cat, value, chars))
            raw.push_back(Value{{"category", cat}, {"start", start}, {"end", end}, {"provider", "custom"},
                                {"confidence", "user"}});
      }
      // A form that overlaps a find of its category already made is that find.
      const size_t made = found.size();
      for (auto& c : redaction::normalize_candidates(json::member_text(surface, "key"), chars, raw)) {
        const uint64_t start = json::as_unsigned(json::member(c, "start")).value_or(0);
        const uint64_t end = json::as_unsigned(json::member(c, "end")).value_or(0);
        const bool known = std::any_of(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(made), [&](const Value& f) {
          return json::member(f, "surface") == json::member(c, "surface") && json::member(f, "category") == json::member(c, "category") &&
                 json::as_unsigned(json::member(f, "start")).value_or(0) < end &&
                 start < json::as_unsigned(json::member(f, "end")).value_or(0);
        });
        if (!known) found.push_back(std::move(c));
      }
    }
  // Where the copy writes a replacement text, per surface key: a find that touches one is made of
  // the replacement, not of a value.
  const std::vector<std::string> replacements = written_replacements(plan);
  std::map<std::string, std::vector<std::pair<size_t, size_t>>> replaced;
  for (const auto& surface : written) {
    const std::u32string chars = redaction::chars_of(json::member_text(surface, "text"));
    auto& ranges = replaced[json::member_text(surface, "key")];
    for (const auto& r : replacements)
      for (const auto& range : redaction::find_all_occurrences(chars, redaction::chars_of(r))) ranges.push_back(range);
  }
  std::vector<Value> out;
  for (auto& c : found) {
    const uint64_t start = json::as_unsigned(json::member(c, "start")).value_or(0);
    const uint64_t end = json::as_unsigned(json::member(c, "end")).value_or(0);
    const auto& ranges = replaced[json::member_text(c, "surface")];
    const bool replacement = std::any_of(ranges.begin(), ranges.end(),
                                         [&](const auto& r) { return r.first < end && start < r.second; });
    if (!replacement && !kept_by_choice(plan, c)) out.push_back(std::move(c));
  }
  return out;
}

core::Result<std::vector<Value>> scan_export_copy(const Value& memo, std::span<const Value> surfaces, const Value& plan,
                                                  const Value& draft) {
  std::vector<RedactionTerm> plan_terms = redaction::parse_custom_terms(json::member(plan, "custom_terms"));
  const Value& entities = json::member(plan, "entities");
  if (entities.is_array()) {
    for (const auto& decision : entities) {
      // Every decision counts, "keep" included: its values are still the user's known values.
      const Value& category = json::member(decision, "category");
      const std::string cat = category.is_string() ? category.get<std::string>() : "custom";
      for (auto& value : redaction::item_values(decision)) plan_terms.push_back({cat, std::move(value)});
    }
  }
  std::vector<RedactionTerm> speaker_terms;
  for (auto& name : redaction::speaker_directory_names(memo)) speaker_terms.push_back({"person", std::move(name)});
  const Value& manual = json::member(draft, "manual_candidates");

  std::vector<Value> out;
  for (const auto& surface : surfaces) {
    const std::string text = json::member_text(surface, "text");
    const std::u32string chars = redaction::chars_of(text);
    const Value& key = json::member(surface, "key");
    std::vector<Value> raw = TRY(redaction::detect_rule_candidates(text, chars));
    for (auto& c : redaction::term_candidates(chars, plan_terms, "custom", "user")) raw.push_back(std::move(c));
    for (auto& c : redaction::term_candidates(chars, speaker_terms, "speaker_directory", "directory"))
      raw.push_back(std::move(c));
    if (manual.is_array()) {
      for (const auto& selection : manual)
        if (json::member(selection, "surface") == key) raw.push_back(selection);
    }
    for (auto& c : redaction::normalize_candidates(json::text_or_empty(key), chars, raw)) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace redaction_editor

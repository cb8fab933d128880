/*
 * Holds the character filters, the ASCII comparison and the term matching that other summary code
 * builds on. Functions that judge Unicode characters decode to code points and encode the result
 * again; those that look for ASCII characters work on bytes, since no byte of a longer UTF-8
 * sequence equals an ASCII one.
 */
#include "summary_generation/text_rules.h"

#include <cctype>

#include "core/unicode.h"

namespace summary_generation {

std::string fold_alphanumeric(std::string_view text) {
  std::u32string folded;
  for (char32_t c : core::unicode::decode_utf8(text)) {
    // The test is made on the original character, so a combining mark that lower-casing brings in,
    // as for U+0130, is kept.
    if (core::unicode::is_alphanumeric(c)) folded += core::unicode::full_lowercase(c);
  }
  return core::unicode::encode_utf8(folded);
}

std::string without_white_space(std::string_view text) {
  std::u32string kept;
  for (char32_t c : core::unicode::decode_utf8(text)) {
    if (!core::unicode::is_white_space(c)) kept += c;
  }
  return core::unicode::encode_utf8(kept);
}

std::string first_chars(std::string_view text, size_t n) {
  std::u32string u = core::unicode::decode_utf8(text);
  // Cutting code points rather than bytes cannot split a UTF-8 sequence.
  if (u.size() > n) u.resize(n);
  return core::unicode::encode_utf8(u);
}

std::string without_stars(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '*') out += c;
  return out;
}

std::string line_breaks_to_spaces(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // std::tolower is undefined for negative values, so bytes above 0x7F must go through unsigned
  // char.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool is_letter(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return core::unicode::is_alphabetic(c);
}

core::Result<std::vector<std::string>> match_terms(std::string_view text, const core::Regex& terms,
                                                   const core::Regex& weekdays) {
  std::vector<std::string> out;
  // TRY returns the error at once, so a failure in either pattern yields no partial list.
  for (const auto& m : TRY(terms.find_all(text))) out.push_back(core::unicode::to_lower(without_white_space(m.group())));
  for (const auto& m : TRY(weekdays.find_all(text))) out.push_back("weekday:" + core::unicode::to_lower(m.group()));
  return out;
}

}  // namespace summary_generation

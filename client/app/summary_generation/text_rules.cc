#include "summary_generation/text_rules.h"

#include "core/unicode.h"

namespace summary_generation {

std::string fold_alphanumeric(std::string_view text) {
  std::u32string folded;
  for (char32_t c : core::unicode::decode_utf8(text)) {
    if (core::unicode::is_alphanumeric(c)) folded += core::unicode::full_lowercase(c);
  }
  return core::unicode::encode_utf8(folded);
}

namespace {

std::string without_white_space(std::string_view text) {
  std::u32string kept;
  for (char32_t c : core::unicode::decode_utf8(text)) {
    if (!core::unicode::is_white_space(c)) kept += c;
  }
  return core::unicode::encode_utf8(kept);
}

}  // namespace

core::Result<std::vector<std::string>> match_terms(std::string_view text, const core::Regex& terms,
                                                   const core::Regex& weekdays) {
  std::vector<std::string> out;
  for (const auto& m : TRY(terms.find_all(text))) out.push_back(core::unicode::to_lower(without_white_space(m.group())));
  for (const auto& m : TRY(weekdays.find_all(text))) out.push_back("weekday:" + core::unicode::to_lower(m.group()));
  return out;
}

}  // namespace summary_generation

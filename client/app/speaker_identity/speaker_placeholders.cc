#include "speaker_identity/speaker_placeholders.h"

#include <cstdint>

#include "core/unicode.h"
#include "locale/catalogue.h"

namespace speaker_identity {

namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string default_label(std::string_view language, uint64_t n) {
  const std::string number = std::to_string(n);
  std::string label = locale::translate_with(language, "speakers.defaultLabel", {{"n", number}});
  if (label.empty() || label == "speakers.defaultLabel") return "Speaker " + number;
  return label;
}

}  // namespace

std::string localize_speaker_placeholders(std::string_view text, std::string_view language) {
  constexpr std::string_view kPrefix = "SPEAKER_";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t at = text.find(kPrefix, i);
    if (at == std::string_view::npos) break;
    out.append(text.substr(i, at - i));
    size_t d = at + kPrefix.size();
    while (d < text.size() && ascii_digit(text[d])) ++d;
    const bool glued_before = at > 0 && (ascii_letter(text[at - 1]) || ascii_digit(text[at - 1]) || text[at - 1] == '_');
    const bool glued_after = d < text.size() && (ascii_letter(text[d]) || text[d] == '_');
    if (d == at + kPrefix.size() || glued_before || glued_after) {
      out.append(text.substr(at, kPrefix.size()));
      i = at + kPrefix.size();
      continue;
    }
    uint64_t n = 0;
    bool fits = true;
    for (size_t k = at + kPrefix.size(); k < d; ++k) {
      const uint64_t digit = static_cast<uint64_t>(text[k] - '0');
      if (n > (UINT64_MAX - digit) / 10) {
        fits = false;
        break;
      }
      n = n * 10 + digit;
    }
    if (fits && n < UINT64_MAX) out += default_label(language, n + 1);
    else out.append(text.substr(at, d - at));
    i = d;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

std::string language_code(std::string_view text) {
  size_t cjk = 0, cyrillic = 0, latin = 0;
  for (char32_t c : core::unicode::decode_utf8(text)) {
    if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF) ||
        (c >= 0x20000 && c <= 0x3134F))
      ++cjk;
    else if (c >= 0x0400 && c <= 0x04FF)
      ++cyrillic;
    else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
      ++latin;
  }
  // An ideograph carries about a word; weigh it against letters accordingly.
  if (cjk > 0 && cjk * 4 >= cyrillic + latin) return "zh-CN";
  if (cyrillic > latin) return "ru";
  return "en";
}

}  // namespace speaker_identity

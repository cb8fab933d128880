/*
 * Filters a list of PDF objects down to copies of its font dictionaries, and writes text as UTF-16
 * hex digits. The two functions share no state.
 */
#include "summary_pdf/text_layer.h"

#include <fmt/format.h>

#include "core/unicode.h"

namespace summary_pdf {

std::vector<PdfDictionary> font_dictionaries(const std::vector<PdfObject>& objects) {
  std::vector<PdfDictionary> out;
  for (const auto& object : objects) {
    const auto* dict = std::get_if<PdfDictionary>(&object.value);
    if (!dict) continue;
    const PdfObject* type = dict->find("Type");
    const auto* name = type ? std::get_if<PdfName>(&type->value) : nullptr;
    if (name && name->value == "Font") out.push_back(*dict);
  }
  return out;
}

void append_utf16_hex(std::string_view text, std::string& out) {
  for (char32_t c : core::unicode::decode_utf8(text)) {
    if (c > 0xFFFF) {
      // For U+1F600, v is 0xF600: v >> 10 is 0x3D and gives D83D, the low ten bits are 0x200 and
      // give DE00.
      uint32_t v = static_cast<uint32_t>(c) - 0x10000;
      fmt::format_to(std::back_inserter(out), "{:04X}{:04X}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
    } else {
      fmt::format_to(std::back_inserter(out), "{:04X}", static_cast<uint32_t>(c));
    }
  }
}

}  // namespace summary_pdf

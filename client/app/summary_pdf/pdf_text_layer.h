#pragma once
// The text layer of a printed summary PDF: every font's ToUnicode map is rewritten where a
// character differs from the page text only as a radical from its unified ideograph, so that
// copied and searched text is exactly what the page showed.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace summary_pdf {

inline constexpr std::string_view kPdfTextAmbiguousKey = "recording.export.pdfTextAmbiguous";
inline constexpr size_t kMaxPdfBytes = 134'217'728;
inline constexpr size_t kMaxCMapBytes = 16'777'216;
inline constexpr size_t kMaxFonts = 256;

// The new PDF bytes, the input unchanged when no map needs a change, or the failure key.
core::Result<std::string> rewrite_pdf_text_layer(std::string_view pdf, std::string_view reading_text);

// Parsed ToUnicode entries: code (with its byte width) to UTF-16 code units.
struct CMapKey {
  int width = 1;
  uint32_t code = 0;
  auto operator<=>(const CMapKey&) const = default;
};
using ToUnicodeMap = std::map<CMapKey, std::u16string>;
core::Result<ToUnicodeMap> parse_to_unicode(std::string_view cmap);

// The rewritten map's stream content for entries (code, text) in ascending code order.
std::string build_to_unicode(bool two_byte, const std::vector<std::pair<uint32_t, std::u16string>>& entries);

}  // namespace summary_pdf

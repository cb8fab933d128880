/*
 * Turns raw bytes from a package into UTF-8 text and picks single values out of XML without a
 * parser. The decoder first looks for a UTF-16 byte order mark, then, if given a mask, compares
 * how much like text the bytes look with and without it, and otherwise takes them as UTF-8. The
 * functions keep no state, and both public ones return nothing instead of an error when there is
 * no usable text.
 */
#include "firmware_package/texts.h"

#include <fmt/format.h>

#include <vector>

#include "core/unicode.h"

namespace firmware_package {

namespace {

// Expects a valid code point that is no surrogate; the caller sorts those out first. U+20AC takes
// the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string utf16_text(std::span<const uint8_t> b, bool big_endian) {
  std::string out;
  // Rounds down, so an odd last byte is ignored.
  const size_t units = b.size() / 2;
  const auto unit = [&](size_t i) -> char16_t {
    return big_endian ? static_cast<char16_t>((b[2 * i] << 8) | b[2 * i + 1]) : static_cast<char16_t>(b[2 * i] | (b[2 * i + 1] << 8));
  };
  for (size_t i = 0; i < units; ++i) {
    const char16_t u = unit(i);
    // A high half counts just with a low half right after it; testing i + 1 first keeps the read
    // inside the input. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      // The low half is used up too. Without this step it would come round again as a lone half
      // and add a replacement character.
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // A half without its partner, including a high one at the very end, becomes the replacement
      // character, so the output stays valid UTF-8.
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::string utf8_lossy(std::span<const uint8_t> b) {
  return core::unicode::sanitize_utf8(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Scores from 0 to 1.5: the share of printable ASCII, tab and line-end bytes in the first 4096,
// plus 0.5 if the start looks like markup or settings. Bytes above 0x7E count against it, so the
// score serves to compare two readings, not to judge one alone.
double text_score(std::span<const uint8_t> b) {
  const size_t n = std::min<size_t>(b.size(), 4096);
  // Avoids dividing by zero below.
  if (n == 0) return 0;
  size_t texty = 0;
  for (size_t i = 0; i < n; ++i)
    if (b[i] == 0x09 || b[i] == 0x0A || b[i] == 0x0D || (b[i] >= 0x20 && b[i] <= 0x7E)) ++texty;
  double score = static_cast<double>(texty) / static_cast<double>(n);
  const std::string head = utf8_lossy(b.subspan(0, std::min<size_t>(b.size(), 80)));
  const std::string_view start = core::unicode::trim(head);
  // trim takes both ends; only the leading white space matters for the first character.
  const std::string_view lead = std::string_view(head).substr(static_cast<size_t>(start.data() - head.data()));
  // The bracket must be the first thing after white space, but the =" of an attribute may stand
  // anywhere in these first 80 bytes.
  if (lead.starts_with("<") || lead.starts_with("[") || lead.find("=\"") != std::string_view::npos) score += 0.5;
  return score;
}

}  // namespace

std::optional<DecodedText> decode_text(std::span<const uint8_t> bytes, std::optional<uint8_t> mask) {
  if (bytes.empty() || bytes.size() > kMaxDecodedInput) return std::nullopt;
  // The marks are tested before the mask, so bytes that begin with one are read as UTF-16 even
  // when a mask is given. The mark itself is cut off.
  if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) return DecodedText{utf16_text(bytes.subspan(2), true), "utf-16be-bom"};
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) return DecodedText{utf16_text(bytes.subspan(2), false), "utf-16le-bom"};
  if (mask) {
    std::vector<uint8_t> unmasked(bytes.begin(), bytes.end());
    for (uint8_t& b : unmasked) b = static_cast<uint8_t>(b ^ *mask);
    // Strictly greater: on a tie the bytes stay as they are, so the mask has to make the text look
    // better to be used.
    if (text_score(unmasked) > text_score(bytes)) return DecodedText{utf8_lossy(unmasked), fmt::format("xor-0x{:02x}", *mask)};
  }
  return DecodedText{utf8_lossy(bytes), "plain"};
}

// Finds the first "<" followed by the tag and reads up to the next matching end tag. The name's
// end is not checked, so asking for "x" stops at "<xy>" and does not go on to a later "<x>".
// Entities are left as written.
std::optional<std::string> xml_tag_text(std::string_view text, std::string_view tag) {
  std::string open = "<";
  open += tag;
  const size_t at = text.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  size_t content = at + open.size();
  if (content < text.size() && text[content] == '>') {
    ++content;
  } else {
    // The tag has attributes or a longer name, so the content starts after the next '>'.
    const size_t close = text.find('>', content);
    if (close == std::string_view::npos) return std::nullopt;
    content = close + 1;
  }
  const size_t end = text.find("</" + std::string(tag) + ">", content);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view inner = core::unicode::trim(text.substr(content, end - content));
  // A '<' means there is another element inside, which has no single text to return. The 512-byte
  // limit applies after trimming.
  if (inner.empty() || inner.size() > 512 || inner.find('<') != std::string_view::npos) return std::nullopt;
  return std::string(inner);
}

}  // namespace firmware_package

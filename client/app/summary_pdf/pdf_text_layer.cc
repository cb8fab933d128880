// Rewrites the ToUnicode maps inside a PDF so that copied text uses the characters of the page
// text wherever the two differ only by the folding table. CMapReader splits a CMap into tokens,
// parse_to_unicode turns them into a sorted map from codes to UTF-16, and build_to_unicode writes
// such entries back as a CMap. rewrite_pdf_text_layer ties these together: it indexes the page
// text by folded character, checks the fonts' maps, and alters the document only once they have
// all passed. If no map changes, the caller gets the input bytes back.
#define POINTERHOLDER_TRANSITION 4  // qpdf: std::shared_ptr throughout, no transition warnings
#include "summary_pdf/pdf_text_layer.h"

#include <fmt/format.h>
// Clang 16 with libstdc++ 12 in C++23 cannot compile qpdf's JSON header (a vector of the class being
// defined); the fuzz build, the only Clang build, leaves the rewrite out and says so.
#ifndef VESPERLYN_NO_QPDF
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>
#endif
#include <optional>
#include <set>
#include <unordered_map>

#include "core/unicode.h"
#include "summary_pdf/pdf_failed.h"
#include "summary_pdf/radical_folding.h"

namespace summary_pdf {

namespace {

auto layer_failed() { return std::unexpected(pdf_failed_error()); }

// Tokens of a CMap: hex strings, arrays, and bare words (operators, names, numbers).
struct CMapReader {
  std::string_view text;
  size_t at = 0;

  void skip_space() {
    while (at < text.size()) {
      const char c = text[at];
      if (c == '%') {
        while (at < text.size() && text[at] != '\n' && text[at] != '\r') ++at;
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\0') {
        ++at;
      } else {
        return;
      }
    }
  }
  bool done() {
    skip_space();
    return at >= text.size();
  }
  char peek() { return done() ? '\0' : text[at]; }
  std::string_view word() {
    skip_space();
    const size_t start = at;
    static constexpr char kDelimiters[] = " \t\n\r\f\0<>[]()/%";  // NUL included
    // The explicit length keeps the NUL inside the list; a view built from the pointer alone would
    // end there and lose the brackets, slash and percent sign.
    const std::string_view delimiters(kDelimiters, sizeof kDelimiters - 1);
    while (at < text.size() && delimiters.find(text[at]) == std::string_view::npos) ++at;
    // Taking the delimiter guarantees progress; otherwise a "[" would give an empty word again and
    // again, and the loop in parse_to_unicode would not end.
    if (at == start && at < text.size()) ++at;  // a delimiter by itself
    return text.substr(start, at - start);
  }
  // The bytes of "<...>".
  std::optional<std::string> hex() {
    skip_space();
    if (at >= text.size() || text[at] != '<') return std::nullopt;
    ++at;
    std::string digits;
    while (at < text.size() && text[at] != '>') {
      const char c = text[at++];
      if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
      else if (!std::isspace(static_cast<unsigned char>(c))) return std::nullopt;
    }
    if (at >= text.size()) return std::nullopt;
    ++at;
    // A missing last digit counts as 0, as in PDF hex strings: <4> is the byte 0x40.
    if (digits.size() % 2) digits += '0';
    std::string bytes;
    for (size_t i = 0; i < digits.size(); i += 2) bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    return bytes;
  }
};

std::u16string utf16_units(const std::string& bytes) {
  std::u16string out;
  // Big-endian pairs: D8 3D DE 00 gives the units D83D and DE00. An odd last byte is dropped.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    out += static_cast<char16_t>((static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1]));
  return out;
}

// The width is part of the key, so <61> and <0061> stay two different codes. For an empty or
// longer code the parser reads past the entry without storing it.
std::optional<CMapKey> code_of(const std::string& bytes) {
  if (bytes.empty() || bytes.size() > 2) return std::nullopt;
  uint32_t code = 0;
  for (char b : bytes) code = (code << 8) | static_cast<unsigned char>(b);
  return CMapKey{static_cast<int>(bytes.size()), code};
}

// Strict: a surrogate without its partner gives nullopt, not a replacement character. The
// attribute is needed because VESPERLYN_NO_QPDF leaves out the only caller.
[[maybe_unused]] std::optional<std::u32string> decode_utf16(std::u16string_view units) {
  std::u32string out;
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      out += static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      out += static_cast<char32_t>(u);
    }
  }
  return out;
}

[[maybe_unused]] std::u16string encode_utf16(std::u32string_view text) {
  std::u16string out;
  for (char32_t c : text) {
    if (c > 0xFFFF) {
      const uint32_t v = static_cast<uint32_t>(c) - 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

}  // namespace

// Only bfchar and bfrange blocks add entries; other tokens are stepped over, including the counts
// before the blocks. A code given twice keeps its last value. An unclosed string or block fails
// the whole map, so callers do not get part of one.
core::Result<ToUnicodeMap> parse_to_unicode(std::string_view cmap) {
  ToUnicodeMap map;
  CMapReader r{cmap};
  while (!r.done()) {
    // Must come before the hex branch: hex() would reject the second "<" of a dictionary opening
    // and fail the map.
    if (r.text.substr(r.at, 2) == "<<" || r.text.substr(r.at, 2) == ">>") {
      r.at += 2;
      continue;
    }
    if (r.peek() == '(') {  // a literal string, nested parentheses and escapes included
      int depth = 0;
      for (; r.at < r.text.size(); ++r.at) {
        const char c = r.text[r.at];
        if (c == '\\') ++r.at;
        else if (c == '(') ++depth;
        else if (c == ')' && --depth == 0) break;
      }
      if (r.at >= r.text.size()) return layer_failed();
      ++r.at;
      continue;
    }
    if (r.peek() == '<') {
      if (!r.hex()) return layer_failed();
      continue;
    }
    const std::string_view w = r.word();
    if (w == "beginbfchar") {
      while (r.peek() == '<') {
        auto src = r.hex();
        auto dst = r.hex();
        if (!src || !dst) return layer_failed();
        if (auto key = code_of(*src)) map[*key] = utf16_units(*dst);
      }
      if (r.word() != "endbfchar") return layer_failed();
    } else if (w == "beginbfrange") {
      while (r.peek() == '<') {
        auto lo = r.hex();
        auto hi = r.hex();
        if (!lo || !hi || lo->size() != hi->size()) return layer_failed();
        const auto first = code_of(*lo), last = code_of(*hi);
        if (r.peek() == '[') {
          r.word();
          std::vector<std::u16string> values;
          while (r.peek() == '<') {
            auto v = r.hex();
            if (!v) return layer_failed();
            values.push_back(utf16_units(*v));
          }
          if (r.word() != "]") return layer_failed();
          // A list shorter than the range leaves the remaining codes without an entry, and surplus
          // values are ignored.
          if (first && last)
            for (uint32_t c = first->code; c <= last->code && c - first->code < values.size(); ++c)
              map[{first->width, c}] = values[c - first->code];
        } else {
          auto dst = r.hex();
          if (!dst) return layer_failed();
          std::u16string value = utf16_units(*dst);
          // back() needs a non-empty value. Only the last unit counts up: <61> <63> <0041> maps
          // 0x61, 0x62 and 0x63 to A, B and C.
          if (first && last && !value.empty())
            for (uint32_t c = first->code; c <= last->code; ++c) {
              map[{first->width, c}] = value;
              value.back() = static_cast<char16_t>(value.back() + 1);
            }
        }
      }
      if (r.word() != "endbfrange") return layer_failed();
    }
  }
  return map;
}

// Codes are padded but not cut, so with two_byte false they must be at most 0xFF to fit the
// declared code space.
std::string build_to_unicode(bool two_byte, const std::vector<std::pair<uint32_t, std::u16string>>& entries) {
  std::string out =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n/CIDSystemInfo << /Registry (Adobe) "
      "/Ordering (UCS) /Supplement 0 >> def\n/CMapName /VesperlynOriginalText def\n/CMapType 2 def\n";
  out += two_byte ? "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n"
                  : "1 begincodespacerange\n<00> <FF>\nendcodespacerange\n";
  // A CMap block may hold at most 100 entries, so 250 entries become blocks of 100, 100 and 50.
  for (size_t i = 0; i < entries.size(); i += 100) {
    const size_t n = std::min<size_t>(100, entries.size() - i);
    out += fmt::format("{} beginbfchar\n", n);
    for (size_t k = i; k < i + n; ++k) {
      out += two_byte ? fmt::format("<{:04X}> <", entries[k].first) : fmt::format("<{:02X}> <", entries[k].first);
      for (char16_t u : entries[k].second) out += fmt::format("{:04X}", static_cast<unsigned>(u));
      out += ">\n";
    }
    out += "endbfchar\n";
  }
  out += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
  return out;
}

#ifdef VESPERLYN_NO_QPDF
core::Result<std::string> rewrite_pdf_text_layer(std::string_view, std::string_view) {
  return core::fail("The PDF text layer cannot be rewritten in this build");
}
#else
core::Result<std::string> rewrite_pdf_text_layer(std::string_view pdf, std::string_view reading_text) {
  const FoldingTable table = TRY(parse_folding_table(radical_table_text()));
  auto fold = [&](char32_t c) {
    auto it = table.find(c);
    return it == table.end() ? c : it->second;
  };
  // Page characters grouped by folded form. U+2F00 folds to U+4E00, so a page with only U+4E00
  // stores one form under that key, while a page with both stores two and leaves no single form to
  // choose.
  std::unordered_map<char32_t, std::set<char32_t>> reading;
  for (char32_t c : core::unicode::decode_utf8(reading_text)) reading[fold(c)].insert(c);

  try {
    QPDF doc;
    doc.setSuppressWarnings(true);
    // A damaged file has to fail instead of being rebuilt by guesswork; qpdf then throws, and the
    // handler at the end turns that into an error.
    doc.setAttemptRecovery(false);
    doc.processMemoryFile("document.pdf", pdf.data(), pdf.size());

    std::vector<QPDFObjectHandle> fonts;
    for (QPDFObjectHandle& object : doc.getAllObjects()) {
      if (!object.isDictionary()) continue;
      QPDFObjectHandle type = object.getKey("/Type");
      if (type.isName() && type.getName() == "/Font") fonts.push_back(object);
    }
    if (fonts.size() > kMaxFonts) return layer_failed();
    // With a fixed order, the font that decides how a shared map is read is the same on every run.
    std::sort(fonts.begin(), fonts.end(), [](QPDFObjectHandle& a, QPDFObjectHandle& b) {
      return a.getObjGen() < b.getObjGen();
    });

    std::map<QPDFObjGen, std::string> rewritten;
    bool ambiguous = false;
    for (QPDFObjectHandle& font : fonts) {
      QPDFObjectHandle to_unicode = font.getKey("/ToUnicode");
      // A missing map or a predefined name is a direct object and needs no rewrite.
      if (!to_unicode.isIndirect()) continue;
      const QPDFObjGen og = to_unicode.getObjGen();
      if (rewritten.contains(og)) continue;
      if (!to_unicode.isStream()) return layer_failed();
      std::shared_ptr<Buffer> data = to_unicode.getStreamData(qpdf_dl_generalized);
      // Measured after decoding, so a small compressed stream that expands past the limit is
      // refused too.
      if (!data || data->getSize() > kMaxCMapBytes) return layer_failed();
      const ToUnicodeMap map = TRY(parse_to_unicode(
          std::string_view(reinterpret_cast<const char*>(data->getBuffer()), data->getSize())));
      QPDFObjectHandle subtype = font.getKey("/Subtype");
      const bool two_byte = subtype.isName() && subtype.getName() == "/Type0";
      const int width = two_byte ? 2 : 1;

      bool changed = false;
      std::vector<std::pair<uint32_t, std::u16string>> entries;
      // Keys sort by width before code, so this visits just the codes of this font's width, in
      // ascending order. Entries of the other width do not reach a rewritten map.
      for (auto it = map.lower_bound({width, 0}); it != map.end() && it->first.width == width; ++it) {
        const auto chars = decode_utf16(it->second);
        if (!chars) return layer_failed();
        std::u32string out;
        for (char32_t c : *chars) {
          auto found = reading.find(fold(c));
          if (found == reading.end()) {
            out += c;
            continue;
          }
          if (found->second.size() > 1) ambiguous = true;
          const char32_t chosen = *found->second.begin();
          changed |= chosen != c;
          out += chosen;
        }
        // Two forms on the page matter only when a font maps one of them; otherwise the page text
        // may hold both.
        if (ambiguous) return std::unexpected(core::Error(std::string(kPdfTextAmbiguousKey)));
        entries.emplace_back(it->first.code, encode_utf16(out));
      }
      if (changed) rewritten[og] = build_to_unicode(two_byte, entries);
    }
    // Returned without going through the writer, which would lay the file out anew even with
    // nothing changed.
    if (rewritten.empty()) return std::string(pdf);

    // The stream object keeps its number; its dictionary is emptied and its data unfiltered.
    for (const auto& [og, content] : rewritten) {
      QPDFObjectHandle stream = doc.getObjectByObjGen(og);
      QPDFObjectHandle dict = stream.getDict();
      // An old /Filter left here would make readers try to decode the plain text that replaces the
      // data. getKeys() returns its own set, so keys can be removed while looping.
      for (const std::string& key : dict.getKeys()) dict.removeKey(key);
      stream.replaceStreamData(content, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
    }
    QPDFWriter writer(doc);
    writer.setOutputMemory();
    // The new maps stay unfiltered; every other stream is written as it was printed.
    writer.setCompressStreams(false);
    writer.setDecodeLevel(qpdf_dl_none);
    // The file ID comes from the content instead of the time, so equal input gives equal output.
    writer.setDeterministicID(true);
    writer.write();
    std::shared_ptr<Buffer> out = writer.getBufferSharedPointer();
    if (!out || out->getSize() > kMaxPdfBytes) return layer_failed();
    return std::string(reinterpret_cast<const char*>(out->getBuffer()), out->getSize());
  } catch (const std::exception&) {
    return layer_failed();
  }
}
#endif

}  // namespace summary_pdf

#pragma once
// The native message catalogue and its lookups.
//
// The document (about 32 KB of JSON, compiled in) is parsed once, on the first lookup, into four
// hash maps: English, Simplified Chinese, Russian (key -> text) and the aliases (source text ->
// key). Lookups never fail: an unknown text comes back unchanged. Any thread may look up.
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace locale {

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TextMap = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

struct Catalogue {
  TextMap en;
  TextMap zh_cn;
  TextMap ru;
  TextMap aliases;
};

// The built-in document.
std::string_view native_catalogue_document();
// Parses a document; a member that is missing or not an object gives an empty map, a value that is
// not a string an empty text. A document that is not JSON ends the process with "embedded native
// locale resource must be valid JSON" (it is part of the program: a build defect).
Catalogue parse_catalogue(std::string_view document);
const Catalogue& catalogue();

// The text of a key or alias (tried as given, then in full Unicode lower case) for `locale`:
// "ru" and "zh-CN" choose their maps, anything else English; an empty or missing translation falls
// back to English; a text that names no key comes back as it is.
std::string translate(std::string_view locale, std::string_view text);
std::string translate(const Catalogue& catalogue, std::string_view locale, std::string_view text);

using Pairs = std::vector<std::pair<std::string, std::string>>;
// translate, then fills each "{name}" from the first pair with that name, in one left-to-right
// scan; unknown names stay as written and inserted values are not scanned again.
std::string translate_with(std::string_view locale, std::string_view text, const Pairs& pairs);
std::string fill_placeholders(std::string_view text, const Pairs& pairs);

}  // namespace locale

#pragma once
// Native text lookups for the current or a given locale, over the built-in message catalogue
// (native_texts: 95 keys in English, Simplified Chinese and Russian, and their aliases). Lookups
// never fail: an unknown text comes back unchanged. Any thread may look up.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace locale {

// The text of a key or alias (tried as given, then in full Unicode lower case) for `locale`:
// "ru" and "zh-CN" choose their maps, anything else English; an empty or missing translation falls
// back to English; a text that names no key comes back as it is.
std::string translate(std::string_view locale, std::string_view text);

using Pairs = std::vector<std::pair<std::string, std::string>>;
// translate, then fills each "{name}" from the first pair with that name, in one left-to-right
// scan; unknown names stay as written, a lone "{" stays, and inserted values are not scanned again.
std::string translate_with(std::string_view locale, std::string_view text, const Pairs& pairs);
std::string fill_placeholders(std::string_view text, const Pairs& pairs);

}  // namespace locale

#pragma once
// The native text catalogue: menus, tray, notifications and native dialogs in English,
// simplified Chinese and Russian, and the aliases by which callers may name a message by its
// source wording instead of its key.
#include <string>
#include <string_view>
#include <unordered_map>

namespace native_texts {

// NATIVE_LOCALE_TEXT: the built-in document ("en", "zh-CN", "ru", "aliases").
std::string_view native_locale_text();

struct NativeLocaleCatalog {
  std::unordered_map<std::string, std::string> en;
  std::unordered_map<std::string, std::string> zh_cn;
  std::unordered_map<std::string, std::string> ru;
  std::unordered_map<std::string, std::string> aliases;  // text -> key
};

// Builds the four maps from a catalogue document. A member that is absent or not an object gives
// an empty map; a value that is not a text is an empty text. A document that is not JSON stops
// the process with "embedded native locale resource must be valid JSON".
NativeLocaleCatalog build_native_locale_catalog(std::string_view document);

// NATIVE_LOCALE_CATALOG: the built-in document's maps, built once on first use.
const NativeLocaleCatalog& native_locale_catalog();

// The text of a message key or alias in `locale`: the text resolves to a key (an English key as
// is, else an alias, else an alias of its full lower-case form); "ru" and "zh-CN" pick their map,
// every other locale the English one; an empty or missing text falls back to English. A text
// that names no key comes back unchanged.
std::string lookup_native_text(const NativeLocaleCatalog& catalog, std::string_view locale,
                               std::string_view text);
std::string lookup_native_text(std::string_view locale, std::string_view text);

}  // namespace native_texts

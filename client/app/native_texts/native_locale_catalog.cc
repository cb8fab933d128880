/*
 * Turns a JSON catalogue document into four string maps and resolves a caller's text against them.
 * A lookup first settles on a message key, through the English map and then the aliases, and only
 * then picks the language map, so one set of aliases serves every locale. The built-in catalogue
 * is parsed on first use and shared by the shorter lookup overload; the longer one works on
 * whatever catalogue it is given.
 */
#include "native_texts/native_locale_catalog.h"

#include "core/json.h"
#include "core/lazy.h"
#include "core/regex.h"
#include "core/unicode.h"

namespace native_texts {

namespace json = core::json;

namespace {

std::unordered_map<std::string, std::string> map_of(const json::Value& doc, const char* member) {
  std::unordered_map<std::string, std::string> out;
  const auto& object = json::member(doc, member);
  if (!object.is_object()) return out;
  // A value that is not a text keeps its key, so a lookup still recognises the key.
  for (const auto& [key, value] : object.items())
    out.emplace(key, value.is_string() ? value.get<std::string>() : std::string());
  return out;
}

const std::string* find(const std::unordered_map<std::string, std::string>& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

NativeLocaleCatalog build_native_locale_catalog(std::string_view document) {
  auto doc = json::parse(document);
  if (!doc) core::fatal_builtin("embedded native locale resource must be valid JSON", doc.error().message);
  return NativeLocaleCatalog{map_of(*doc, "en"), map_of(*doc, "zh-CN"), map_of(*doc, "ru"),
                             map_of(*doc, "aliases")};
}

const NativeLocaleCatalog& native_locale_catalog() {
  static const core::Lazy<NativeLocaleCatalog> catalog(
      [] { return build_native_locale_catalog(native_locale_text()); });
  return catalog.get();
}

std::string lookup_native_text(const NativeLocaleCatalog& catalog, std::string_view locale,
                               std::string_view text) {
  std::string asked(text);
  std::string key;
  if (catalog.en.contains(asked)) {
    key = asked;
  } else if (const auto* target = find(catalog.aliases, asked)) {
    // The exact spelling wins over the folded one, so two aliases that differ only in case may
    // name different keys.
    key = *target;
  } else if (const auto* folded = find(catalog.aliases, core::unicode::to_lower(text))) {
    key = *folded;
  } else {
    return asked;
  }
  const auto& chosen = locale == "ru" ? catalog.ru : locale == "zh-CN" ? catalog.zh_cn : catalog.en;
  if (const auto* t = find(chosen, key); t && !t->empty()) return *t;
  // English is returned even when empty; only a key that English lacks gives the caller's wording
  // back.
  if (const auto* t = find(catalog.en, key)) return *t;
  return asked;
}

std::string lookup_native_text(std::string_view locale, std::string_view text) {
  return lookup_native_text(native_locale_catalog(), locale, text);
}

}  // namespace native_texts

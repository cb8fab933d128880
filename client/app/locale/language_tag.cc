/*
 * Works out which of the three interface languages to use and which language a setting means. The
 * environment is read through a lookup function and yields one language tag, which is parsed and
 * reduced to a supported locale, with English wherever nothing fits. Language settings take a
 * separate path: a concrete value is kept, and an empty or "follow-interface" one is replaced by
 * the language of the locale.
 */
#include "locale/language_tag.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <vector>

#include "core/unicode.h"

namespace locale {

namespace {

// The cast is needed because the <cctype> functions are undefined for negative values, which bytes
// outside ASCII can be as plain char. An empty string passes, so callers check the length
// themselves.
bool all_of(std::string_view s, int (*pred)(int)) {
  for (char c : s)
    if (!pred(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A POSIX locale name ("zh_CN.UTF-8@mod") as a tag ("zh-CN"); nothing for "C", "POSIX" or empty.
std::optional<std::string> tag_of_locale_name(std::string_view name) {
  name = core::unicode::trim(name);
  if (auto at = name.find('@'); at != std::string_view::npos) name = name.substr(0, at);
  if (auto dot = name.find('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  // This test must follow the cuts: "C.UTF-8" only becomes "C", and so no language, once its
  // encoding is gone.
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
  std::string tag(name);
  for (char& c : tag)
    if (c == '_') c = '-';
  return tag;
}

}  // namespace

// Anything but an exact match of a supported locale means following the system, so an unknown
// stored value does no harm.
std::string normalize_preference(std::string_view text) {
  if (text == kChinese || text == kEnglish || text == kRussian) return std::string(text);
  return "system";
}

std::string normalize_locale(std::optional<std::string_view> text) {
  if (text && (*text == kChinese || *text == kRussian)) return std::string(*text);
  return std::string(kEnglish);
}

std::optional<LanguageTag> parse_language_tag(std::string_view raw) {
  // The parts below are views into this copy, so it must not change once it has been split.
  std::string tag(core::unicode::trim(raw));
  for (char& c : tag)
    if (c == '_') c = '-';
  std::vector<std::string_view> parts;
  std::string_view rest = tag;
  // Empty parts are kept so that they can be refused afterwards: "zh--CN" gives three parts with
  // an empty middle one, and an empty tag gives a single empty part.
  for (;;) {
    const size_t dash = rest.find('-');
    parts.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest = rest.substr(dash + 1);
  }
  for (auto p : parts)
    if (p.empty()) return std::nullopt;
  LanguageTag out;
  if ((parts[0].size() != 2 && parts[0].size() != 3) || !all_of(parts[0], std::isalpha)) return std::nullopt;
  out.language = ascii_lower(parts[0]);
  for (size_t i = 1; i < parts.size(); ++i) {
    const auto p = parts[i];
    if (p.size() == 4 && all_of(p, std::isalpha)) {
      // A script may come once and only before the region: "zh_hans_cn" becomes zh, Hans, CN,
      // while "zh-CN-Hans" is refused.
      if (!out.script.empty() || !out.region.empty()) return std::nullopt;
      out.script = ascii_upper(p.substr(0, 1)) + ascii_lower(p.substr(1));
    } else if ((p.size() == 2 && all_of(p, std::isalpha)) || (p.size() == 3 && all_of(p, std::isdigit))) {
      if (!out.region.empty()) return std::nullopt;
      out.region = ascii_upper(p);
    } else {
      // Other subtags, such as variants, make the whole tag invalid rather than being skipped.
      return std::nullopt;
    }
  }
  return out;
}

std::string locale_for_system_tag(std::string_view tag) {
  auto parsed = parse_language_tag(tag);
  if (!parsed) return std::string(kEnglish);
  if (parsed->language == "ru") return std::string(kRussian);
  if (parsed->language == "zh") {
    // A script outweighs the region: "zh-Hant-CN" gives English and "zh-Hans-TW" Chinese. Without
    // a script only CN and SG give Chinese, so a bare "zh" gives English.
    if (!parsed->script.empty()) return std::string(parsed->script == "Hans" ? kChinese : kEnglish);
    if (parsed->region == "CN" || parsed->region == "SG") return std::string(kChinese);
  }
  return std::string(kEnglish);
}

namespace {

// The language variables as the desktop gave them, taken before main: the capture library later
// sets LANGUAGE for the program's own system dialogs, which is no choice of the person's.
const std::map<std::string, std::optional<std::string>>& start_language_variables() {
  static const auto taken = [] {
    std::map<std::string, std::optional<std::string>> vars;
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* v = std::getenv(name);
      vars[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    return vars;
  }();
  return taken;
}
// This reference exists to force the call while globals are being initialised. The map itself is a
// local static, so it is also ready if another global asks for it earlier.
[[maybe_unused]] const auto& g_taken_before_main = start_language_variables();

}  // namespace

EnvLookup process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const auto& start = start_language_variables();
    // A variable that was unset at the start is in the map as an empty optional and is returned as
    // such, so a value set later stays hidden. Other names are read live.
    if (auto it = start.find(name); it != start.end()) return it->second;
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

std::string first_system_language(const EnvLookup& env) {
  // As GLib and GTK read it: the first named language of the LANGUAGE list, then the messages
  // locale, the first of LC_ALL, LC_MESSAGES and LANG that is set and not empty.
  if (auto language = env("LANGUAGE")) {
    std::string_view list = *language;
    while (!list.empty()) {
      const size_t colon = list.find(':');
      // Entries that name no language are passed over: "C:ru" gives "ru". If none is left, the
      // locale variables decide.
      if (auto tag = tag_of_locale_name(list.substr(0, colon))) return *tag;
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
  // The first variable that is not blank settles the matter: with LC_ALL=C and LANG=ru_RU.UTF-8
  // the result is English, and LANG is not looked at.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (auto v = env(name); v && !core::unicode::trim(*v).empty()) {
      // "C" or "POSIX" names no language.
      if (auto tag = tag_of_locale_name(*v)) return *tag;
      return std::string(kEnglish);
    }
  return std::string(kEnglish);
}

}  // namespace locale

namespace locale {

namespace {
bool follows_interface(std::string_view setting) { return setting.empty() || setting == "follow-interface"; }
}  // namespace

std::string first_language_preference(std::optional<std::string_view> a, std::optional<std::string_view> b,
                                      std::optional<std::string_view> c) {
  // A value of only spaces counts as missing, and the one chosen is returned trimmed.
  for (const auto& v : {a, b, c})
    if (v) {
      const auto t = core::unicode::trim(*v);
      if (!t.empty()) return std::string(t);
    }
  return "follow-interface";
}

std::string resolve_language_code(std::string_view setting, std::string_view locale) {
  // A concrete setting is passed on unchecked, whatever the locale.
  if (!follows_interface(setting)) return std::string(setting);
  if (locale == kRussian) return "ru";
  if (locale == kChinese) return "zh";
  return "en";
}

std::string language_display_name(std::string_view setting, std::string_view locale) {
  // A concrete setting is shown as it is stored, so "de" stays "de"; only a followed interface
  // language gets its own name.
  if (!follows_interface(setting)) return std::string(setting);
  if (locale == kRussian) return "Русский";
  if (locale == kChinese) return "简体中文";
  return "English";
}

std::string resolve_language_setting(std::string_view setting, std::string_view locale,
                                     std::optional<std::string_view> explicit_value, bool want_display_name) {
  // An explicit value wins even when it is empty, and it is returned unchanged whether a code or a
  // display name was asked for.
  if (explicit_value) return std::string(*explicit_value);
  return want_display_name ? language_display_name(setting, locale) : resolve_language_code(setting, locale);
}

}  // namespace locale

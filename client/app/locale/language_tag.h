#pragma once
// Language tags, the system's preferred language and the locale they give.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace locale {

inline constexpr std::string_view kEnglish = "en";
inline constexpr std::string_view kRussian = "ru";
inline constexpr std::string_view kChinese = "zh-CN";

// "zh-CN", "en" and "ru" stay; every other text (also ZH-CN, zh, en-US) is "system".
std::string normalize_preference(std::string_view text);
// "zh-CN" or "ru" when exactly that, otherwise (also absent) "en".
std::string normalize_locale(std::optional<std::string_view> text);

struct LanguageTag {
  std::string language;  // lower case, 2 or 3 letters
  std::string script;    // "Hans"; empty when none
  std::string region;    // "CN" or "419"; empty when none
};
// language[-script][-region] only: any variant, extension, private-use part, script after a region
// or second region makes the tag invalid. White space is trimmed and "_" read as "-".
std::optional<LanguageTag> parse_language_tag(std::string_view tag);
// The interface locale a system tag gives: ru-* -> "ru"; zh-Hans-* or zh-CN / zh-SG -> "zh-CN";
// everything else (zh-Hant, zh-TW, bare zh, invalid tags) -> "en".
std::string locale_for_system_tag(std::string_view tag);

// The environment as the locale reads it (tests pass their own): the language variables as they
// were when the process started.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_environment();

// The user's first preferred language as a tag ("zh-CN", "en-US"), as GLib and GTK read it: the
// first entry of LANGUAGE that names a language, else the messages locale, the first non-empty of
// LC_ALL, LC_MESSAGES and LANG ("C" or "POSIX", any encoding, names none: "en"). The encoding
// (".UTF-8") and modifier ("@latin") are dropped. "en" when nothing names a language.
std::string first_system_language(const EnvLookup& env);

}  // namespace locale

namespace locale {

// Output-language settings of other subsystems: a language code, or "follow-interface" (or empty)
// for the interface's language.
std::string first_language_preference(std::optional<std::string_view> a, std::optional<std::string_view> b,
                                      std::optional<std::string_view> c);
// "ru", "zh" or "en" for an empty setting or "follow-interface"; any other setting unchanged.
std::string resolve_language_code(std::string_view setting, std::string_view locale);
// "Русский", "简体中文" or "English" for an empty setting or "follow-interface"; others unchanged.
std::string language_display_name(std::string_view setting, std::string_view locale);
std::string resolve_language_setting(std::string_view setting, std::string_view locale,
                                     std::optional<std::string_view> explicit_value, bool want_display_name);

}  // namespace locale

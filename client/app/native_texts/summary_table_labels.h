#pragma once
// The interface text catalogues as the summary renderer reads them: only the table labels at
// "summary" -> "workspace" -> "structure" are used by the main program.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace native_texts {

// INTERFACE_LOCALE_CATALOGS: English, simplified Chinese, Russian, parsed once on the first label
// lookup. A document that does not parse is held as null, so its lookups fall through.
using InterfaceCatalogs = std::array<core::json::Value, 3>;
const InterfaceCatalogs& interface_locale_catalogs();
InterfaceCatalogs parse_interface_catalogs(std::string_view en, std::string_view zh_cn, std::string_view ru);

// The label of `key` for `locale`: "ru" picks Russian, "zh-CN" Chinese, any other locale
// (also "zh") English; a key missing there falls back to English, then to the key itself.
std::string summary_table_label(const InterfaceCatalogs& catalogs, std::string_view locale,
                                std::string_view key);
std::string summary_table_label(std::string_view locale, std::string_view key);
// A label directly in "summary" -> "workspace" of the locale's catalogue ("ru", "zh-CN", else
// English), with no fallback.
std::optional<std::string> summary_workspace_label(std::string_view locale, std::string_view key);

}  // namespace native_texts

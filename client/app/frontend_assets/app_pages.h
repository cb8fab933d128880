#pragma once
// Serving the application's own pages ("app://localhost/...") from the asset table.
//
// Routing: one trailing "/" is removed and percent escapes decoded; an empty path is "index.html".
// The path is looked up as is, then with ".html", then with "/index.html", then "index.html"
// itself, so every route of the front end gets the main page. HTML pages get their script and
// style nonce placeholders replaced by fresh nonces and the content security policy as a response
// header, extended by those nonces and the page's hashes (the style nonce only for a page that
// carries its placeholder).
#include <optional>
#include <string>
#include <string_view>

#include "frontend_assets/asset_table.h"
#include "frontend_assets/security.h"
#include "shell/shell.h"

namespace frontend_assets {

inline constexpr std::string_view kScriptNoncePlaceholder = "__VESPERLYN_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__VESPERLYN_STYLE_NONCE__";

// Decodes %XX escapes; nothing for a malformed escape or a NUL, escaped or literal (a file name
// would end there).
std::optional<std::string> percent_decode(std::string_view text);
// The path part of a URI ("app://localhost/a/b?x#y" -> "/a/b"), still encoded.
std::string_view uri_path(std::string_view uri);

// The table key that answers `raw_path` (encoded), after the fallbacks; nothing when even
// "/index.html" is absent.
std::optional<std::string> resolve_page_key(const FrontendAssetTable& table, std::string_view raw_path);

std::string mime_type_for(std::string_view key);

// A fresh nonce: 16 random bytes in base64.
std::string new_nonce();

shell::SchemeResponse serve_app_page(const FrontendAssetTable& table, const SecuritySettings& security,
                                     const shell::SchemeRequest& request);

}  // namespace frontend_assets

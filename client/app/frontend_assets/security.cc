/*
 * Builds the default content security policy as a directive list that callers can widen in place,
 * and renders it as text; each page's nonces and hashes go into a copy, so the caller's list never
 * collects them.
 */
#include "frontend_assets/security.h"

namespace frontend_assets {

SecuritySettings security_settings() {
  SecuritySettings s;
  s.csp = {
      {"default-src", {"'self'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src", {"'self'", "asset:", kAssetHttpOrigin, "blob:", "data:"}},
      {"media-src", {"'self'", "asset:", kAssetHttpOrigin, "blob:"}},
      {"connect-src", {"'self'", "ipc:", kIpcHttpOrigin, "asset:", kAssetHttpOrigin}},
      {"font-src", {"'self'", "data:"}},
      {"object-src", {"'none'"}},
      {"base-uri", {"'self'"}},
  };
  s.asset_protocol_scope = {"$APPDATA/uploads/**"};
  return s;
}

std::string policy_text(const std::vector<CspDirective>& directives) {
  std::string out;
  for (const auto& d : directives) {
    // The separator precedes every directive but the first: a with x and y, then b with z, gives
    // "a x y; b z".
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

// A name that no directive has changes nothing, and a source already listed is added again.
void admit_source(std::vector<CspDirective>& directives, std::string_view name, const std::string& source) {
  for (auto& d : directives)
    if (d.name == name) d.sources.push_back(source);
}

std::string page_policy(const std::vector<CspDirective>& directives, const std::string& script_nonce,
                        const std::optional<std::string>& style_nonce, const std::vector<std::string>& hashes) {
  std::vector<CspDirective> extended = directives;
  for (auto& d : extended) {
    if (d.name == "script-src") {
      // The nonce gets its single quotes here; hashes are inserted as they come, so they must
      // already carry theirs.
      d.sources.push_back("'nonce-" + script_nonce + "'");
      d.sources.insert(d.sources.end(), hashes.begin(), hashes.end());
    } else if (d.name == "style-src" && style_nonce) {
      d.sources.push_back("'nonce-" + *style_nonce + "'");
    }
  }
  return policy_text(extended);
}

}  // namespace frontend_assets

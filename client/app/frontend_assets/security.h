#pragma once
// The security settings of the application's pages: the content security policy, the asset
// protocol's scope, and the build settings that name the front end.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace frontend_assets {

// Schemes of the shell's asset protocol and command channel, and the HTTP-form origins under which
// a web view that cannot use custom schemes reaches them.
inline constexpr const char* kAssetScheme = "asset";
inline constexpr const char* kAssetHttpOrigin = "http://asset.localhost";
inline constexpr const char* kIpcHttpOrigin = "http://ipc.localhost";

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

struct SecuritySettings {
  std::vector<CspDirective> csp;     // in policy order
  bool dev_csp = false;              // no policy for development runs
  bool dangerous_disable_asset_csp_modification = false;  // the shell may extend the policy
  bool freeze_prototype = false;
  std::vector<std::string> asset_protocol_scope;  // path patterns with wildcards
  bool isolation = false;
  std::vector<std::string> capabilities;  // none: the pages' grants are compiled separately
  std::vector<std::pair<std::string, std::string>> headers;  // none beyond the policy
};

struct BuildSettings {
  std::string frontend_dist = "../dist";
  std::string dev_url = "http://127.0.0.1:1422/";
};

SecuritySettings security_settings();

// Directives joined by "; ", each its name and sources separated by single spaces.
std::string policy_text(const std::vector<CspDirective>& directives);

// Adds `source` to the directive `name` (the loopback media origin to media-src once it is bound).
void admit_source(std::vector<CspDirective>& directives, std::string_view name, const std::string& source);

// The policy sent with an HTML page: `script-src` extended by the script nonce and the page's
// hashes (the script hash list, then the page's own), `style-src` by the style nonce when there is
// one. A nonce in `style-src` switches its 'unsafe-inline' off, so pages without a style nonce
// placeholder get none and keep their inline styles.
std::string page_policy(const std::vector<CspDirective>& directives, const std::string& script_nonce,
                        const std::optional<std::string>& style_nonce, const std::vector<std::string>& hashes);

}  // namespace frontend_assets

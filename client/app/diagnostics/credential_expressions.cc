#include "diagnostics/credential_expressions.h"

#include <array>
#include <vector>

namespace diagnostics {
namespace {

constexpr std::array<std::string_view, 12> kExpressions{
    // 1. PEM private key block, begin marker lazily to its end marker.
    R"re((?is)-----BEGIN[A-Z ]*PRIVATE KEY-----.*?-----END[A-Z ]*PRIVATE KEY-----)re",
    // 2. A PEM private key whose end marker is missing: everything to the end of the text.
    R"re((?is)-----BEGIN[A-Z ]*PRIVATE KEY-----.*\z)re",
    // 3. A credential keyword and a separator: the label goes with the value, to the end of the line.
    R"re((?i)\b(?:authorization|proxy.authorization|api[ _-]?key|access[ _-]?key|access[ _-]?token|refresh[ _-]?token|id[ _-]?token|auth[ _-]?token|bearer[ _-]?token|password|passwd|client[ _-]?secret|secret[ _-]?key|binding[ _-]?key|private[ _-]?key|credential|cookie|set.cookie|token|secret|api[ _-]?token|session[ _-]?token|account[ _-]?key|shared[ _-]?access[ _-]?key|shared[ _-]?access[ _-]?signature)\b[\s\\\"']*(?::|=|=>|\bis\b)[^\r\n]*)re",
    // 4. A command-line option that carries a credential, with its value.
    R"re((?i)(?:--?|/)(?:api[-_]?key|access[-_]?key|access[-_]?token|auth[-_]?token|client[-_]?secret|secret[-_]?key|password|passwd|token|credential|shared[-_]?access[-_]?key)\b(?:\s+|=|:)[^\r\n]+)re",
    // 5. A user or proxy-user option with its value.
    R"re((?i)(?:--user|--proxy-user|-u)\s+[\"']?[^\r\n]+)re",
    // 6. A shared-access-signature header value.
    R"re((?i)\bSharedAccessSignature\s+[^\r\n]+)re",
    // 7. A Chinese credential label with its value.
    R"re((?:密码|令牌|密钥|秘钥)\s*(?::|：|=|是)[^\r\n]*)re",
    // 8. An HTTP authorisation value of the Bearer or Basic scheme.
    R"re((?i)\b(?:Bearer|Basic)\s+[A-Za-z0-9+/=_\-.]+)re",
    // 9. Issuer-prefixed secret keys and tokens: AI-provider "sk-" keys, payment "sk_live_" keys, source-host
    // "ghp_/gho_/ghu_/ghs_/ghr_" and "github_pat_" tokens, model-hub "hf_" tokens, cloud "AKIA/ASIA" key ids.
    R"re(\b(?:sk-[A-Za-z0-9_\-]{8,}|sk_live_[A-Za-z0-9]+|gh[pousr]_[A-Za-z0-9]+|github_pat_[A-Za-z0-9_]+|hf_[A-Za-z0-9]+|(?:AKIA|ASIA)[A-Z0-9]{16})\b)re",
    // 10. A JSON Web Token in compact form: the header segment starts with the encoding of {". The
    // greedy last run takes the token to its end; a closing \b would give back a final "-".
    R"re(\beyJ[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+)re",
    // 11. User name and password inside a URL, through the "@".
    R"re((?i)(?:https?|wss?|ftp)://[^\s/@]+:[^\s/@]+@)re",
    // 12. A signing or credential query parameter with its value, the "?" or "&" included.
    R"re((?i)[?&](?:key|api[_-]?key|token|access[_-]?token|signature|sig|password|x-amz-signature|x-amz-credential|x-amz-security-token|x-goog-signature|x-goog-credential|awsaccesskeyid|googleaccessid|sharedaccesssignature)=[^\s&#]+)re",
};
}  // namespace

std::span<const core::Regex> diagnostic_credential_expressions() {
  // Never destroyed: detached writer threads scrub text while the process exits.
  static const auto* compiled = [] {
    auto* out = new std::vector<core::Regex>();
    for (auto text : kExpressions) {
      auto regex = core::Regex::compile(text, core::kBuiltinRegexOptions);
      if (!regex) core::fatal_builtin("static credential expression", regex.error().message);
      out->push_back(std::move(*regex));
    }
    return out;
  }();
  return *compiled;
}

core::Result<std::string> scrub_credentials(std::string_view text) {
  std::string current(text);
  for (const auto& regex : diagnostic_credential_expressions()) {
    current = TRY(regex.replace_all(current, kCredentialRemoved));
  }
  return current;
}

std::string redact_credentials(std::string_view text) {
  auto scrubbed = scrub_credentials(text);
  return scrubbed ? *std::move(scrubbed) : std::string(kCredentialRemoved);
}

}  // namespace diagnostics

#include "diagnostics/credential_expressions.h"

#include <gtest/gtest.h>

namespace diagnostics {
namespace {

std::string scrub(std::string_view text) {
  auto r = scrub_credentials(text);
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::string("<error>");
}

TEST(CredentialExpressions, TwelveCompileInOrder) { EXPECT_EQ(diagnostic_credential_expressions().size(), 12u); }

TEST(CredentialExpressions, Scrub) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"x -----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY----- y", "x [credential removed] y"},
      {"a\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\nmore", "a\n[credential removed]"},
      {"api_key = abc123\nnext line", "[credential removed]\nnext line"},
      {"Authorization: Bearer abc.def", "[credential removed]"},
      {"\"password\": \"x\", \"user\": 1\nok", "\"[credential removed]\nok"},
      {"the secret is out\nok", "the [credential removed]\nok"},
      {"run tool --token abc\nnext", "run tool [credential removed]\nnext"},
      {"curl -u alice:pw https://h\nnext", "curl [credential removed]\nnext"},
      {"hdr SharedAccessSignature sr=a&se=1", "hdr [credential removed]"},
      {"密钥：abc\n下一行", "[credential removed]\n下一行"},
      {"header Basic QWxhZGRpbjpvcGVu= tail", "header [credential removed] tail"},
      {"key sk-abcdefgh12345 here", "key [credential removed] here"},
      {"ghp_ABCdef123 and github_pat_11AB_cd", "[credential removed] and [credential removed]"},
      {"hf_abcDEF123 AKIAABCDEFGHIJKLMNOP", "[credential removed] [credential removed]"},
      {"AKIAABCDEFGHIJKLMNO", "AKIAABCDEFGHIJKLMNO"},  // 15 characters after the prefix: not a key id
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig_-x end", "jwt [credential removed] end"},
      // A signature ending in "-" is scrubbed whole, at the end of the text and before a blank.
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig-", "jwt [credential removed]"},
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.s--- end", "jwt [credential removed] end"},
      {"fetch https://bob:pw@example.com/path", "fetch [credential removed]example.com/path"},
      {"https://h/p?sig=abc&x=1", "https://h/p[credential removed]&x=1"},
      {"https://h/p?a=1&token=abc&x=1\nnext", "https://h/p?a=1&[credential removed]\nnext"},
      {"the tokenizer and the secretary", "the tokenizer and the secretary"},
      {"plain log line", "plain log line"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace diagnostics

#include "diagnostics/document_redaction.h"

#include <gtest/gtest.h>

#include "core/digest.h"
#include "testing/json.h"

namespace diagnostics {
namespace {

using core::json::Value;

std::string field(std::string_view name) { return "field-" + core::sha256_hex(name).substr(0, 12); }

TEST(DocumentRedaction, CredentialNames) {
  const struct {
    const char* name;
    bool credential;
  } cases[] = {
      {"password", true},      {"User-Passwd", true},       {"my secret name", true}, {"Access-Token", true},
      {"REFRESH_TOKEN", true}, {"unparsed_token_count", true}, {"max_tokens", false},  {"tokenizer", false},
      {"tokens_token", false}, {"X-Api-Key", true},         {"Proxy-Authorization", true}, {"credentials", true},
      {"private_key", true},   {"cookie", true},            {"Set-Cookie", true},     {"cookie_jar", false},
      {"key", true},           {"key_id", false},           {"auth", true},           {"author", false},
      {"access key", true},    {"aws_access_key", false},   {"client-key", true},     {"binding_key", true},
      {"account_key", true},   {"shared access key", true}, {"SharedAccessSignature", true},
      {"用户密码", true},      {"密钥", true},              {"令牌", true},           {"秘钥", false},
      {"", false},             {"status", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_credential_key(c.name), c.credential) << c.name;
}

TEST(DocumentRedaction, TokenCharacters) {
  for (const char* plain : {"", "summary", "Model-1.2_b/c: d", "0123456789"})
    EXPECT_FALSE(has_unsafe_token_char(plain)) << plain;
  for (const char* unsafe : {"a,b", "é", "a\tb", "a\nb", "quote\"", "[x]", "a=b"})
    EXPECT_TRUE(has_unsafe_token_char(unsafe)) << unsafe;
}

TEST(DocumentRedaction, CollectsTextsUnderCredentialNamesInDocumentOrder) {
  std::vector<std::string> secrets;
  collect_credential_values(vtest::json(R"({"auth":{"a":"first","b":["second",7,"[skip]"]},"n":"free",
                                           "password":"abc","z":{"token":"third"}})"),
                            secrets, false);
  EXPECT_EQ(secrets, (std::vector<std::string>{"first", "second", "third"}));
  secrets.clear();
  collect_credential_values(Value("loose"), secrets, true);
  EXPECT_EQ(secrets, std::vector<std::string>{"loose"});
}

TEST(DocumentRedaction, RedactDocument) {
  const std::string digest_of_x = "id-" + core::sha256_hex("x").substr(0, 16);
  const std::string long_stage(101, 's');
  const struct {
    const char* why;
    std::string in;
    bool personal;
    std::string out;
  } cases[] = {
      {"a text without credentials is unchanged", R"({"note":"plain words","n":3})", false,
       R"({"n":3,"note":"plain words"})"},
      {"credential patterns in texts", R"({"note":"Authorization: Bearer abc.def","list":["x password=y"]})", false,
       R"({"list":["x [credential removed]"],"note":"[credential removed]"})"},
      {"a number under a credential name", R"({"api_key":12345678})", false, R"({"api_key":"[credential removed]"})"},
      {"an array under a credential name", R"({"api_key":[1,"two"]})", false, R"({"api_key":"[credential removed]"})"},
      {"an object under a credential name, and its text where it recurs",
       R"({"auth":{"v":"hunter22"},"cmd":"login --pw hunter22 now"})", false,
       R"({"auth":"[credential removed]","cmd":"login --pw [credential removed] now"})"},
      {"null and booleans under a credential name", R"({"secret":null,"has_token":false})", false,
       R"({"has_token":"[credential removed]","secret":"[credential removed]"})"},
      {"a secret recurring deeper and in a member name, which then names a credential",
       R"({"token":"abcd1234","log":{"lines":["run abcd1234"]},"seen abcd1234":1})", false,
       R"({"log":{"lines":["run [credential removed]"]},"seen [credential removed]":"[credential removed]","token":"[credential removed]"})"},
      {"short secrets and bracketed ones are not masked elsewhere",
       R"({"password":"abc","secret":"[x] value","note":"abc and [x] value"})", false,
       R"({"note":"abc and [x] value","password":"[credential removed]","secret":"[credential removed]"})"},
      {"the longer secret is masked first, though found later",
       R"({"a_token":"abcd","b_password":"abcdefgh","note":"abcdefgh abcd"})", false,
       R"({"a_token":"[credential removed]","b_password":"[credential removed]","note":"[credential removed] [credential removed]"})"},
      {"counts of tokens are not credentials", R"({"max_tokens":512,"tokenizer":"bpe"})", false,
       R"({"max_tokens":512,"tokenizer":"bpe"})"},
      {"two names that redact alike keep the later member", R"({"a Bearer xyz":1,"a Bearer zzz":2})", false,
       R"({"a [credential removed]":2})"},
      {"without personal redaction names and texts stay", R"({"customer":"Ann","title":"Board meeting"})", false,
       R"({"customer":"Ann","title":"Board meeting"})"},
      {"a top-level text is personal", R"("hello")", true, R"("[personal content removed]")"},
      {"a top-level text stays without personal redaction", R"("hello")", false, R"("hello")"},
      {"personal names go whatever the value", R"({"title":{"a":1},"result":[1,2],"path":7,"source_name":null})", true,
       R"({"result":"[personal content removed]","source_name":"[personal content removed]","title":"[personal content removed]",")" +
           field("path") + R"(":"[personal content removed]"})"},
      {"a token name keeps a short plain text", R"({"stage":"summary","status":"done: 2/3"})", true,
       R"({"stage":"summary","status":"done: 2/3"})"},
      {"a token name drops a long or unsafe text",
       R"({"stage":")" + long_stage + R"(","status":"é","mode":"a,b","phase":")" + std::string(100, 'p') + R"("})",
       true,
       R"({"mode":"[personal content removed]","phase":")" + std::string(100, 'p') +
           R"(","stage":"[personal content removed]","status":"[personal content removed]"})"},
      {"identifiers are digested", R"({"task_id":"x","id":"x","memo_id":["x"]})", true,
       R"({"id":")" + digest_of_x + R"(","memo_id":[")" + digest_of_x + R"("],"task_id":")" + digest_of_x + R"("})"},
      {"an identifier holding a credential is removed, not digested", R"({"task_id":"password: x"})", true,
       R"({"task_id":"[credential removed]"})"},
      {"time stamps stay only when they are RFC 3339",
       R"({"created_at":"yesterday","at":"2026-12-28T22:00:00+01:00","captured_at":"2026-12-28T21:00:00Z"})", true,
       R"({"at":"2026-12-28T22:00:00+01:00","captured_at":"2026-12-28T21:00:00Z","created_at":"[personal content removed]"})"},
      {"other names: digested name, text removed, numbers kept",
       R"({"customer":"Ann","elapsed_ms":5,"nested":{"ok":true}})", true,
       R"({")" + field("customer") + R"(":"[personal content removed]","elapsed_ms":5,")" + field("nested") + R"(":{")" +
           field("ok") + R"(":true}})"},
      {"credentials go first with personal redaction too", R"({"password":{"a":1},"stage":"token=abc"})", true,
       R"({")" + field("password") + R"(":"[credential removed]","stage":"[credential removed]"})"},
  };
  for (const auto& c : cases) {
    const Value in = vtest::json(c.in);
    const Value copy = in;
    EXPECT_EQ(redact_document(in, c.personal), vtest::json(c.out)) << c.why;
    EXPECT_EQ(in, copy) << c.why << ": the input is not changed";
  }
}

// The same input gives the same digests on every call.
TEST(DocumentRedaction, IdentifierDigestsAreStable) {
  const Value doc = vtest::json(R"({"task_id":"1b4e28ba-2fa1-41d2-883f-0016d3cca427"})");
  const Value once = redact_document(doc, true);
  EXPECT_EQ(once, redact_document(doc, true));
  const std::string id = once["task_id"].get<std::string>();
  ASSERT_EQ(id.size(), 19u);
  EXPECT_EQ(id.substr(0, 3), "id-");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 3), std::string::npos);
}

}  // namespace
}  // namespace diagnostics

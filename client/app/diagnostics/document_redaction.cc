/*
 * Removes credentials, and on request personal content, from a JSON document. redact_document
 * first gathers texts that stand under credential-like names, masks them wherever they recur, and
 * then hands the masked copy to redact_value, which walks it and decides by member name. Strings
 * that pass the name checks go through redact_text, where the name tables choose between a digest,
 * the plain text and a marker. The order matters: once redact_value has replaced the credential
 * members, their texts could no longer be gathered. No state is kept between calls.
 */
#include "diagnostics/document_redaction.h"

#include <algorithm>
#include <array>

#include "core/digest.h"
#include "core/time.h"
#include "diagnostics/credential_expressions.h"
#include "diagnostics/credential_masking.h"
#include "diagnostics/field_keys.h"

namespace diagnostics {
namespace {

using core::json::Value;

// Under these names a value of any type is replaced whole. The array size must equal the number of
// entries: a larger one would pad the list with empty names, which match the empty top-level name
// and would replace the whole document.
constexpr std::array<std::string_view, 28> kPersonalNames = {
    "content",       "text",        "title",         "notes",         "transcript",        "summary",
    "summaries",     "result",      "input",         "output",        "prompt",            "messages",
    "history",       "request",     "response",      "answer",        "source_snapshot",   "speaker_names",
    "device_id",     "device_name", "device_identifier", "serial_number", "hostname",      "username",
    "source_name",   "source_path", "filename",      "path",
};

constexpr std::array<std::string_view, 12> kIdentifierNames = {
    "id",         "run_id",     "row_id",     "task_id",    "memo_id",      "owner_id",
    "source_id",  "session_id", "summary_id", "speaker_id", "recording_id", "conversation_id",
};

constexpr std::array<std::string_view, 6> kTimestampNames = {"at",         "created_at",  "updated_at",
                                                             "started_at", "finished_at", "captured_at"};

constexpr std::array<std::string_view, 42> kTokenNames = {
    "os",               "kind",             "mode",               "arch",                "stage",
    "phase",            "model",            "level",              "status",              "digest",
    "runtime",          "backend",          "profile",            "version",             "outcome",
    "model_id",         "build_id",         "language",           "event_type",          "source_kind",
    "app_version",      "error_class",      "reason_code",        "asr_outcome",         "source_dirty",
    "vad_model_id",     "provider_ref",     "transmission",       "capture_note",        "source_commit",
    "binary_sha256",    "finish_reason",    "model_identity",     "speaker_outcome",     "summary_outcome",
    "summary_language", "workflow_version", "embedding_sha256",   "contract_version",    "source_fingerprint",
    "current_fingerprint", "segmentation_sha256",
};

// Compared with the name after is_credential_key has folded it, so entries are lower case without
// separators: "Set-Cookie" arrives as "setcookie". They must match in full, since "key" as a
// substring would also hit "keyboard".
constexpr std::array<std::string_view, 10> kExactCredentialNames = {
    "cookie",     "setcookie",  "key",        "auth",            "accesskey",
    "clientkey",  "bindingkey", "accountkey", "sharedaccesskey", "sharedaccesssignature",
};

constexpr size_t kTokenValueLimit = 100;

template <size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return text.find(p) != text.npos; });
}

Value redact_text(const std::string& text, bool redact_personal, std::string_view name) {
  // Credentials go first, so the digest and the tests below see the scrubbed text only.
  std::string s = redact_credentials(text);
  if (!redact_personal || s == kCredentialRemoved) return s;
  // Equal identifiers give equal digests, so records can still be matched: the prefix plus 16 hex
  // digits, 19 characters.
  if (listed(kIdentifierNames, name)) return "id-" + core::sha256_hex(s).substr(0, 16);
  if (listed(kTimestampNames, name) && core::parse_rfc3339(s)) return s;
  if (listed(kTokenNames, name) && s.size() <= kTokenValueLimit && !has_unsafe_token_char(s)) return s;
  return std::string(kPersonalRemoved);
}

}  // namespace

bool is_credential_key(std::string_view name) {
  std::string n;
  for (const char c : name) {
    if (c == ' ' || c == '-' || c == '_') continue;
    n.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (contains_any(n, {"password", "passwd", "secret"})) return true;
  // "access_token" matches and "max_tokens" does not, though a name with "tokens" can still match
  // one of the other tests.
  if (contains_any(n, {"token"}) && !contains_any(n, {"tokens", "tokenizer"})) return true;
  if (contains_any(n, {"apikey", "authorization", "credential", "privatekey"})) return true;
  return listed(kExactCredentialNames, n) || contains_any(n, {"密码", "密钥", "令牌"});
}

bool has_unsafe_token_char(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return !plain && std::string_view("._-/ :").find(c) == std::string_view::npos;
  });
}

void collect_credential_values(const Value& value, std::vector<std::string>& secrets, bool under_credential_name) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // The flag stays set for everything below a credential name, so in {"auth": {"user": "alice"}}
    // the text "alice" is collected. Masking shorter texts would hit unrelated words.
    if (under_credential_name && text.size() >= 4 && text.front() != '[') secrets.push_back(text);
  } else if (value.is_array()) {
    for (const auto& element : value) collect_credential_values(element, secrets, under_credential_name);
  } else if (value.is_object()) {
    for (const auto& [name, member] : value.items())
      collect_credential_values(member, secrets, under_credential_name || is_credential_key(name));
  }
}

Value redact_value(const Value& value, bool redact_personal, std::string_view name) {
  if (is_credential_key(name)) return std::string(kCredentialRemoved);
  if (redact_personal && listed(kPersonalNames, name)) return std::string(kPersonalRemoved);
  if (value.is_string()) return redact_text(value.get_ref<const std::string&>(), redact_personal, name);
  if (value.is_array()) {
    Value out = Value::array();
    // Elements inherit the array's name, so each text in a "memo_id" list is digested like a
    // single one.
    for (const auto& element : value) out.push_back(redact_value(element, redact_personal, name));
    return out;
  }
  if (value.is_object()) return sanitize_object_members(value, redact_personal, redact_credentials, redact_value);
  // Numbers, booleans and null pass unchanged unless their name was caught above.
  return value;
}

Value redact_document(const Value& value, bool redact_personal) {
  std::vector<std::string> secrets;
  collect_credential_values(value, secrets, false);
  // Longest first, so a secret that holds another is masked whole; equal lengths keep their order.
  std::stable_sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
  return redact_value(mask_credentials(value, secrets), redact_personal, "");
}

}  // namespace diagnostics

#pragma once
// Redaction of the JSON documents that leave the machine in a diagnostics ZIP or stay on disk as
// task history. Credentials always go: every text through the credential expressions, every value
// under a credential-like member name whatever its type, and each text found under such a name
// wherever else it recurs in the document. With redact_personal, personal content goes as well:
// member names outside the readable set become digests, and texts become "[personal content
// removed]" except identifiers (digested), time stamps and short plain tokens under their known
// names. Pure functions of their input; any thread.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace diagnostics {

inline constexpr std::string_view kPersonalRemoved = "[personal content removed]";

// The name, its ASCII letters lower-cased and its spaces, hyphens and underscores dropped, names a
// password, secret, token (not a count of "tokens" nor a "tokenizer"), key or credential.
bool is_credential_key(std::string_view name);

// Whether the text holds anything but ASCII letters and digits, ".", "_", "-", "/", ":" and space.
bool has_unsafe_token_char(std::string_view text);

// Appends the texts (of 4 bytes or more, not starting with "[") that stand under a credential-like
// name at any depth, in document order.
void collect_credential_values(const core::json::Value& value, std::vector<std::string>& secrets,
                               bool under_credential_name);

// A redacted copy of one value standing under `name` (empty at a document's top level).
core::json::Value redact_value(const core::json::Value& value, bool redact_personal, std::string_view name);

// The document's credential texts masked wherever they recur (longest first), then the whole
// redacted by redact_value. The input is not changed.
core::json::Value redact_document(const core::json::Value& value, bool redact_personal);

}  // namespace diagnostics

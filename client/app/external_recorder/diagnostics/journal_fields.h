#pragma once
// What a recorder journal line may carry: a closed allow-list of members (identifiers as stable
// pseudonyms, status words, counts, flags, operation words), and error texts reduced to short
// codes. Callers may pass whole objects (a batch item, a job, a request body); everything not on
// the list is dropped.
#include <string>
#include <string_view>

#include "core/json.h"

namespace external_recorder::diagnostics {

// The first 24 lower-case hex digits of the text's HMAC-SHA-256 under the install's salt: stable
// on this computer, meaningless elsewhere (the plain SHA-256 only before a salt is installed).
std::string pseudonymize_id(std::string_view id);

// A stable code for an error text (the USB and firmware codes pass through exactly).
std::string_view classify_error(std::string_view text);

// The allow-listed members of `fields`; an empty object when it is not an object.
core::json::Value sanitize_fields(const core::json::Value& fields);

bool is_journal_status_word(std::string_view word);

}  // namespace external_recorder::diagnostics

#pragma once
// The diagnostics scrubber's credential expressions: 12 fixed expressions whose every match is
// replaced, one expression after another, by "[credential removed]" in every text that goes into
// a diagnostics bundle. Built on first use, exactly once per process; then read without locking.
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/regex.h"

namespace diagnostics {

inline constexpr std::string_view kCredentialRemoved = "[credential removed]";

// DIAGNOSTIC_CREDENTIAL_EXPRESSIONS, in scrub order. One that does not compile stops the process
// with "static credential expression".
std::span<const core::Regex> diagnostic_credential_expressions();

// Applies the 12 expressions in order, the result of one being the input of the next. Fails only
// when a match limit is hit; callers then leave the text out rather than export it unscrubbed.
core::Result<std::string> scrub_credentials(std::string_view text);

// scrub_credentials for a text that must go on: one the expressions could not finish becomes
// "[credential removed]" whole rather than leave unscrubbed.
std::string redact_credentials(std::string_view text);

}  // namespace diagnostics

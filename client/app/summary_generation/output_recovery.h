#pragma once
// Turning the answer text of a structured summary call into a JSON document whenever anything
// usable is in it. Repaired documents carry `recovery_issue` (and, when salvaged, `_recovery_kind`);
// the caller decides on retries from those labels.
#include <optional>
#include <string_view>
#include <vector>
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace summary_generation {

inline constexpr std::string_view kNoUsableContent = "The local model returned no usable summary content";
inline constexpr std::string_view kIncompleteOutputIssue = "Model output was incomplete or used an unexpected format";
inline constexpr std::string_view kProseIssue = "Model returned prose instead of the requested document";
inline constexpr std::string_view kFieldsRecoveredIssue = "Malformed or truncated model document";
inline constexpr std::string_view kFieldsRecoveredKind = "document_fields_recovered";

// `finish_reason`: the stream's last finish reason; a stream failure counts as anything but "stop".
// `lenient`: reasoning markup is removed first and a lone word may stand as prose.
core::Result<core::json::Value> parse_structured_answer(std::string_view answer,
                                                        const std::optional<std::string>& finish_reason, bool lenient);

// One candidate text: fence removal, JSON, salvage, field scan, prose, in that order.
core::Result<core::json::Value> parse_document(std::string_view candidate,
                                               const std::optional<std::string>& finish_reason);

bool is_usable_prose(std::string_view text);

// The readable texts of the document's known text members, in the order they stand in a broken
// document; each text once.
std::vector<std::string> scan_document_fields(std::string_view candidate);

// Every reasoning-markup match replaced by one line feed; the text unchanged when the pattern
// cannot run on it.
std::string remove_reasoning_markup(std::string_view text);

}  // namespace summary_generation

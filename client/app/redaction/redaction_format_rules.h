#pragma once
// The redaction detector's format rules: a fixed table of 11 expressions that find e-mail
// addresses, private links, identity and account numbers, phone numbers, amounts of money,
// credentials, postal addresses and organisation names. The compiled list is built on first use,
// exactly once per process, in table order, and then read without locking from any thread.
// Overlaps between rules are resolved by the detector, not here.
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/regex.h"

namespace redaction {

struct RedactionFormatRule {
  std::string_view kind;     // the candidate category reported for a match
  std::string_view pattern;  // the expression source
  uint32_t group = 0;        // the capture group whose span is the candidate (0: the whole match)
};

struct CompiledFormatRule {
  RedactionFormatRule rule;
  core::Regex regex;
};

// The 11 rules as written, in table order.
const std::vector<RedactionFormatRule>& redaction_format_rule_table();
// REDACTION_FORMAT_RULES: each rule with its compiled expression, in table order. A rule that does
// not compile stops the process with "bundled redaction rule pattern".
const std::vector<CompiledFormatRule>& redaction_format_rules();

struct FormatCandidate {
  std::string_view kind;
  core::Span span;  // byte offsets into the scanned text
  bool operator==(const FormatCandidate&) const = default;
};

// Walks the rules in table order and, for each, every non-overlapping match, reporting the span of
// the rule's group. A match whose group did not take part yields nothing. Fails only when a match
// limit is hit (pathological text), with the regular-expression limit error.
core::Result<std::vector<FormatCandidate>> scan_format_rules(std::string_view text);

}  // namespace redaction

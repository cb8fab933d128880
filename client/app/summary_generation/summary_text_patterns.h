#pragma once
// The summary engine's fixed expressions and stop words. Each is compiled on first use, exactly
// once per process, and then shared read-only by every thread (matching is thread-safe). Nothing
// is compiled at start-up. A pattern that fails to compile is a program defect and stops the
// process at its first use.
//
// "^" and "$" anchor at the ends of the whole input (no multi-line mode; "$" never matches before
// a final line feed); all other flags are inline in the texts.
#include <span>
#include <string_view>
#include <unordered_set>
#include <string>

#include "core/regex.h"

namespace summary_generation {

// What a bundled pattern that fails to compile is reported as.
inline constexpr const char* kBundledPattern = "bundled summary pattern";

// Model-output cleaning: every match is replaced by one line feed.
extern const core::LazyRegex REASONING_MARKUP_PATTERN;

// Fact tokens of a statement.
extern const core::LazyRegex NUMBER_TOKEN_PATTERN;
extern const core::LazyRegex CAPITALISED_NAME_PATTERN;
extern const core::LazyRegex QUOTED_TEXT_PATTERN;
extern const core::LazyRegex CONDITION_WORD_PATTERN;
extern const core::LazyRegex CURRENCY_MENTION_PATTERN;
extern const core::LazyRegex WEEKDAY_PATTERN;

// Markdown document reader.
extern const core::LazyRegex MARKDOWN_HEADING_PATTERN;
extern const core::LazyRegex BOLD_LABEL_PATTERN;
extern const core::LazyRegex BOLD_COLON_LABEL_PATTERN;
extern const core::LazyRegex LIST_ITEM_PATTERN;

// Markdown stripping: each match is replaced by kEmphasisReplacement, in this order.
extern const core::LazyRegex BOLD_STAR_PATTERN;
extern const core::LazyRegex BOLD_UNDERSCORE_PATTERN;
extern const core::LazyRegex ITALIC_STAR_PATTERN;
extern const core::LazyRegex ITALIC_UNDERSCORE_PATTERN;
inline constexpr std::string_view kEmphasisReplacement = "$1$2$3";

// Table-cell cleaning, in this order, with the replacements beside them.
extern const core::LazyRegex LINE_BREAK_TAG_PATTERN;
inline constexpr std::string_view kLineBreakTagReplacement = "; ";
extern const core::LazyRegex MARKDOWN_LINK_PATTERN;
inline constexpr std::string_view kMarkdownLinkReplacement = "$1";
extern const core::LazyRegex REPEATED_SEMICOLON_PATTERN;
inline constexpr std::string_view kRepeatedSemicolonReplacement = ";";
extern const core::LazyRegex COLON_SEMICOLON_PATTERN;
inline constexpr std::string_view kColonSemicolonReplacement = ": ";

// List numbering (the three prefix patterns are replaced once, by nothing).
extern const core::LazyRegex LEADING_ORDINAL_PATTERN;
extern const core::LazyRegex NUMBERED_PREFIX_PATTERN;
extern const core::LazyRegex SPEAKER_ORDINAL_PREFIX_PATTERN;
extern const core::LazyRegex BULLET_LINE_PATTERN;
extern const core::LazyRegex DASH_COMMA_PATTERN;
inline constexpr std::string_view kDashCommaReplacement = "$1";

// Action-item fields.
extern const core::LazyRegex OWNER_LABEL_PATTERN;
extern const core::LazyRegex PERSON_LABEL_PATTERN;
extern const core::LazyRegex DUE_LABEL_PATTERN;
extern const core::LazyRegex DATE_LABEL_PATTERN;
extern const core::LazyRegex STATUS_LABEL_PATTERN;
extern const core::LazyRegex ACTION_LABEL_PATTERN;
extern const core::LazyRegex GENERIC_LABEL_PATTERN;
extern const core::LazyRegex FIELD_BOUNDARY_LABEL_PATTERN;

// Other summary checks.
extern const core::LazyRegex LINE_LABEL_PATTERN;
extern const core::LazyRegex NO_ACTIONS_STATEMENT_PATTERN;
extern const core::LazyRegex SPEAKER_NUMBER_PATTERN;
extern const core::LazyRegex FURTHER_ITEMS_PATTERN;

struct NamedPattern {
  std::string_view name;
  const core::LazyRegex* pattern;
};
// All 36 expressions with their names, in the order above.
std::span<const NamedPattern> summary_text_patterns();

// The 108 lower-case stop words; membership is exact and case-sensitive (callers lower-case first).
const std::unordered_set<std::string>& summary_stop_words();
bool is_summary_stop_word(std::string_view word);

}  // namespace summary_generation

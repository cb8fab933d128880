/*
 * Decides whether the edited text of a subtitle cue can stand as payload. Two patterns search the
 * whole text first, then a walk over its lines catches the blanks they miss. A first or last line
 * of white space has no line break on one side, so the blank-line pattern passes "Hi\n  " and the
 * walk refuses it.
 */
#include "redaction_editor/cue_rules.h"

#include "core/regex.h"
#include "core/unicode.h"

namespace redaction_editor {

namespace {

const core::LazyRegex kTimecodeRow{R"re((?m)^\s*\d{2}:\d{2}:\d{2}[,.]\d{3}\s*-->)re", core::kBuiltinRegexOptions,
                                   "bundled subtitle timecode pattern"};
const core::LazyRegex kBlankLine{R"re(\n[ \t\r]*\n)re", core::kBuiltinRegexOptions, "bundled subtitle blank-line pattern"};

}  // namespace

std::optional<std::string> check_edited_cue(std::string_view text) {
  const std::string refused(kCueEditRefused);
  // A text the expression limits refuse is refused too: it cannot be vouched for.
  auto timecode = kTimecodeRow->is_match(text);
  if (!timecode || *timecode) return refused;
  auto blank = kBlankLine->is_match(text);
  if (!blank || *blank) return refused;
  // A lone carriage return matches neither pattern, so it has its own test.
  if (text.find('\r') != std::string_view::npos) return refused;
  if (text.empty()) return std::nullopt;
  size_t from = 0;
  for (;;) {
    const size_t nl = text.find('\n', from);
    const std::string_view line = text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    if (core::unicode::is_blank(line)) return refused;
    if (nl == std::string_view::npos) return std::nullopt;
    from = nl + 1;
  }
}

}  // namespace redaction_editor

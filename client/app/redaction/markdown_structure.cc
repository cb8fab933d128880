/*
 * Gives every character of a Markdown text a structure class, checks a text before preview and
 * escapes plain text for Markdown. Five passes write to one shared class vector, and each later
 * pass starts a construct only at a character still marked plain, so an earlier pass takes
 * precedence over a later one. check_markdown_for_preview uses the same classes to leave out code,
 * but walks the fences again under a looser rule and requires a link destination to close on its
 * own line. The classes are indexed by character, while the footnote pattern reports bytes.
 */
#include "redaction/markdown_structure.h"

#include <map>
#include <set>

#include "core/regex.h"
#include "core/unicode.h"
#include "redaction/candidates.h"
#include "redaction/detection.h"

namespace redaction {

namespace json = core::json;
using C = StructureClass;

namespace {

// The farthest a closing bracket may lie from its opening one, in characters. It bounds the work
// for each opening bracket that is never closed.
constexpr size_t kAngleReach = 4096;

struct Line {
  size_t start, end;  // [start, end) without the line feed
};

// There is always at least one line: an empty text gives [0, 0), and "a\n" gives [0, 1) and [2,
// 2). Line feeds belong to no line, so fenced_blocks leaves them plain.
std::vector<Line> lines_of(std::u32string_view chars) {
  std::vector<Line> out;
  size_t start = 0;
  for (size_t i = 0; i <= chars.size(); ++i) {
    if (i == chars.size() || chars[i] == U'\n') {
      out.push_back({start, i});
      start = i + 1;
    }
  }
  return out;
}

bool blank_from(std::u32string_view chars, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (!core::unicode::is_white_space(chars[i])) return false;
  return true;
}

bool is_ascii_letter(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'); }

void fenced_blocks(std::u32string_view chars, std::vector<C>& cls) {
  bool open = false;
  char32_t fence = 0;
  size_t fence_len = 0;
  C content = C::code_block;
  for (const Line& line : lines_of(chars)) {
    size_t indent = 0;
    while (line.start + indent < line.end && chars[line.start + indent] == U' ') ++indent;
    const size_t at = line.start + indent;
    size_t marker = 0;
    char32_t marker_char = 0;
    // Four or more spaces of indent keep a marker from opening or closing a fence.
    if (indent <= 3 && at < line.end && (chars[at] == U'`' || chars[at] == U'~')) {
      marker_char = chars[at];
      while (at + marker < line.end && chars[at + marker] == marker_char) ++marker;
    }
    auto mark = [&](C c) {
      for (size_t i = line.start; i < line.end; ++i) cls[i] = c;
    };
    if (!open) {
      if (marker >= 3) {
        std::u32string info(chars.substr(at + marker, line.end - at - marker));
        const std::string trimmed(core::unicode::trim(utf8_of(info)));
        std::string lower = trimmed;
        for (char& ch : lower)
          if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        // The whole trimmed info string is compared, ignoring ASCII case: "Mermaid" opens a graph
        // block, "mermaid x" an ordinary code block.
        content = lower == "mermaid" ? C::graph_block : C::code_block;
        open = true;
        fence = marker_char;
        fence_len = marker;
        mark(C::delimiter);
      }
    } else if (marker_char == fence && marker >= fence_len && blank_from(chars, at + marker, line.end)) {
      open = false;
      mark(C::delimiter);
    } else {
      mark(content);
    }
  }
}

void inline_code(std::u32string_view chars, std::vector<C>& cls) {
  size_t i = 0;
  while (i < chars.size()) {
    if (chars[i] != U'`' || cls[i] != C::plain) {
      ++i;
      continue;
    }
    size_t run = 0;
    while (i + run < chars.size() && chars[i + run] == U'`') ++run;
    size_t j = i + run;
    std::optional<size_t> close;
    while (j < chars.size()) {
      // A code span may not run into a fenced block, so the search ends at the first character
      // already classed.
      if (cls[j] != C::plain) break;
      if (chars[j] == U'`') {
        size_t other = 0;
        while (j + other < chars.size() && chars[j + other] == U'`') ++other;
        if (other == run) {
          close = j;
          break;
        }
        // Runs of another length are skipped whole: a span opened with two backticks can contain a
        // single one.
        j += other;
        continue;
      }
      ++j;
    }
    if (!close) {
      // The whole unmatched run is skipped. Stepping by one would let its tail pair with a shorter
      // run, so three backticks, "a" and one backtick would wrongly become a code span.
      i += run;
      continue;
    }
    for (size_t k = i; k < i + run; ++k) cls[k] = C::delimiter;
    for (size_t k = i + run; k < *close; ++k) cls[k] = C::inline_code;
    for (size_t k = *close; k < *close + run; ++k) cls[k] = C::delimiter;
    i = *close + run;
  }
}

bool starts_with(std::u32string_view chars, size_t at, std::u32string_view prefix) {
  return chars.substr(at).starts_with(prefix);
}

void angle_brackets(std::u32string_view chars, std::vector<C>& cls) {
  size_t i = 0;
  while (i < chars.size()) {
    if (chars[i] != U'<' || cls[i] != C::plain) {
      ++i;
      continue;
    }
    std::optional<size_t> close;
    for (size_t k = i + 1; k <= i + kAngleReach && k < chars.size(); ++k) {
      if (chars[k] == U'>') {
        close = k;
        break;
      }
    }
    if (!close) {
      ++i;
      continue;
    }
    // Tested ahead of the tag rule when classes are given, because "https" also begins with a
    // letter and would pass as a tag name.
    const bool autolink = starts_with(chars, i + 1, U"https://") || starts_with(chars, i + 1, U"http://") ||
                          starts_with(chars, i + 1, U"mailto:");
    const char32_t next = i + 1 < chars.size() ? chars[i + 1] : 0;
    // In "a < b > c" a space follows the bracket, so neither rule applies and the bracket stays
    // plain.
    const bool tag = is_ascii_letter(next) || next == U'/' || next == U'!' || next == U'?';
    if (!autolink && !tag) {
      ++i;
      continue;
    }
    cls[i] = C::delimiter;
    cls[*close] = C::delimiter;
    for (size_t k = i + 1; k < *close; ++k) cls[k] = autolink ? C::link_destination : C::tag_body;
    if (!autolink) {
      // The tag name, with any leading slash, and the quote marks are delimiters; attribute names
      // and values remain tag body.
      size_t k = i + 1;
      while (k < *close && !core::unicode::is_white_space(chars[k])) cls[k++] = C::delimiter;
      for (; k < *close; ++k)
        if (chars[k] == U'\'' || chars[k] == U'"') cls[k] = C::delimiter;
    }
    i = *close + 1;
  }
}

void links(std::u32string_view chars, std::vector<C>& cls) {
  if (chars.size() < 2) return;
  for (size_t i = 0; i + 2 < chars.size(); ++i) {
    if (chars[i] != U']' || chars[i + 1] != U'(' || cls[i] != C::plain) continue;
    size_t depth = 1;
    std::optional<size_t> close;
    for (size_t k = i + 2; k < chars.size(); ++k) {
      // Nested parentheses are counted, so in "](a(b)c)" the last one closes the destination.
      if (chars[k] == U'(') ++depth;
      if (chars[k] == U')' && --depth == 0) {
        close = k;
        break;
      }
    }
    if (!close) continue;
    cls[i + 1] = C::delimiter;
    cls[*close] = C::delimiter;
    // Only plain characters are changed, so code or a tag inside the destination keeps its class.
    for (size_t k = i + 2; k < *close; ++k)
      if (cls[k] == C::plain) cls[k] = C::link_destination;
    size_t open = 0;
    size_t bracket_depth = 0;
    // Walks back to the bracket that matches this one. In "[a [b] c](u)" the inner pair raises the
    // depth to 1 and lowers it again, so the first bracket is the opening one.
    for (size_t k = i; k-- > 0;) {
      if (chars[k] == U']') {
        ++bracket_depth;
      } else if (chars[k] == U'[') {
        if (bracket_depth == 0) {
          open = k;
          break;
        }
        --bracket_depth;
      }
    }
    if (chars[open] == U'[') {
      cls[open] = C::delimiter;
      cls[i] = C::delimiter;
      for (size_t k = open + 1; k < i; ++k)
        if (cls[k] == C::plain) cls[k] = C::link_text;
    }
  }
}

void footnotes(std::u32string_view chars, std::vector<C>& cls) {
  if (chars.size() < 2) return;
  for (size_t i = 0; i + 1 < chars.size(); ++i) {
    // links has already turned the brackets of a link into delimiters, so "[^1](u)" stays a link.
    if (chars[i] != U'[' || cls[i] != C::plain) continue;
    const bool footnote = chars[i + 1] == U'^';
    size_t k = i + 1;
    while (k < chars.size() && chars[k] != U'\n' && chars[k] != U']') ++k;
    if (k == chars.size() || chars[k] == U'\n') continue;
    // A definition need not be a footnote: "[name]:" at the start of a line counts too. The label
    // must close on its own line.
    const bool definition = k + 1 < chars.size() && chars[k + 1] == U':' && (i == 0 || chars[i - 1] == U'\n');
    if (footnote || definition)
      for (size_t m = i; m <= k; ++m) cls[m] = C::delimiter;
  }
}

// Runs of at least three backticks or tildes after any leading white space.
std::pair<char32_t, size_t> loose_fence(std::u32string_view line) {
  size_t at = 0;
  while (at < line.size() && core::unicode::is_white_space(line[at])) ++at;
  if (at == line.size() || (line[at] != U'`' && line[at] != U'~')) return {0, 0};
  size_t run = 0;
  while (at + run < line.size() && line[at + run] == line[at]) ++run;
  if (run < 3) return {0, 0};
  // The second value is the index just past the run, not its length: four spaces and three
  // backticks give 7.
  return {line[at], at + run};
}

const core::LazyRegex kFootnoteRegex{R"re(\[\^([^\]\r\n]+)\])re", core::kBuiltinRegexOptions,
                                     "bundled redaction footnote pattern"};

}  // namespace

std::vector<C> scan_markdown_structure(std::u32string_view chars) {
  std::vector<C> cls(chars.size(), C::plain);
  fenced_blocks(chars, cls);
  // Code comes before tags and links so that brackets quoted in a code span are not read as
  // structure.
  inline_code(chars, cls);
  angle_brackets(chars, cls);
  links(chars, cls);
  footnotes(chars, cls);
  return cls;
}

std::optional<std::vector<C>> surface_structure_mask(const json::Value& surface, std::u32string_view chars,
                                                     std::string_view format) {
  // No value means that no mask applies, as for a title surface or the transcript formats; it
  // differs from a mask in which everything is plain.
  if (format != "md" || !json::text_is(json::member(surface, "kind"), "body")) return std::nullopt;
  return scan_markdown_structure(chars);
}

std::optional<std::string> check_markdown_for_preview(std::string_view text) {
  const std::u32string chars = chars_of(text);
  const std::vector<C> cls = scan_markdown_structure(chars);

  char32_t fence = 0;
  size_t fence_len = 0;
  for (const Line& line : lines_of(chars)) {
    std::u32string_view body = std::u32string_view(chars).substr(line.start, line.end - line.start);
    if (!body.empty() && body.back() == U'\r') body.remove_suffix(1);
    auto [marker, marker_end] = loose_fence(body);
    if (!marker) continue;
    // Needs no bound, since loose_fence has found a marker after the white space.
    size_t at = 0;
    while (core::unicode::is_white_space(body[at])) ++at;
    const size_t run = marker_end - at;
    if (!fence) {
      fence = marker;
      fence_len = run;
    } else if (marker == fence && run >= fence_len && blank_from(body, marker_end, body.size())) {
      fence = 0;
    }
  }
  if (fence) return "Close the Markdown code or graph fence before previewing.";

  for (size_t i = 0; i + 1 < chars.size(); ++i) {
    if (chars[i] != U']' || chars[i + 1] != U'(' || cls[i] == C::inline_code || cls[i] == C::code_block) continue;
    size_t depth = 1;
    size_t k = i + 2;
    for (; k < chars.size() && chars[k] != U'\n'; ++k) {
      if (chars[k] == U'(') ++depth;
      if (chars[k] == U')' && --depth == 0) break;
    }
    if (k >= chars.size() || chars[k] == U'\n') return "Close the Markdown link destination before previewing.";
  }

  // The pattern reports byte positions, while cls and chars are indexed by character.
  const std::vector<uint32_t> map = byte_to_char_map(text);
  std::set<std::string> defined;
  std::vector<std::string> references;
  std::optional<std::string> failure;
  auto walked = kFootnoteRegex->for_each_match(text, [&](const core::Match& m) {
    const auto span = *m.span(0);
    const size_t at = map[span.start];
    const C c = cls[at];
    if (c == C::inline_code || c == C::code_block || c == C::graph_block || c == C::tag_body) return true;
    // An odd number of backslashes before the bracket escapes it. With two, the second is itself
    // escaped and the footnote counts.
    size_t slashes = 0;
    while (slashes < at && chars[at - 1 - slashes] == U'\\') ++slashes;
    if (slashes % 2 == 1) return true;
    const std::string label(m.group(1));
    const bool line_start = at == 0 || chars[at - 1] == U'\n';
    if (line_start && span.end < text.size() && text[span.end] == ':') {
      if (!defined.insert(label).second) {
        failure = "Markdown footnote definitions must have unique labels.";
        return false;
      }
    } else {
      // Looked up only after the walk, because a definition may come later in the text than its
      // reference. A definition that nothing refers to is accepted.
      references.push_back(label);
    }
    return true;
  });
  // A text the limits refuse cannot be vouched for.
  if (!walked) return "A Markdown footnote has no matching source definition. Repair the reference or definition before previewing.";
  if (failure) return failure;
  for (const auto& label : references)
    if (!defined.contains(label))
      return "A Markdown footnote has no matching source definition. Repair the reference or definition before previewing.";
  return std::nullopt;
}

std::string escape_markdown_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Going byte by byte cannot split a character, because all escaped characters are ASCII and the
  // bytes of a multi-byte UTF-8 character are 0x80 or above. "a_b" becomes "a\_b". Parentheses
  // need no escape for links, as the bracket before them is already escaped.
  for (char c : text) {
    switch (c) {
      case '\\': case '[': case ']': case '*': case '_': case '`': case '<': case '>': case '~': case '|':
        out += '\\';
        break;
      default:
        break;
    }
    out += c;
  }
  return out;
}

}  // namespace redaction

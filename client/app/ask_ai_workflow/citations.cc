/*
 * Removes citation markers from a model's answer and collects the permitted ids they named.
 * validate_citations works line by line: it copies the text between marker matches, checks each id
 * inside a marker, then drops or tidies the line that remains. Ids are lowercased before the
 * lookup, so `allowed_ids` must hold lowercase ids. The patterns are held in static objects and
 * shared by all calls.
 */
#include "ask_ai_workflow/citations.h"

#include "core/regex.h"
#include "core/unicode.h"

namespace ask_ai_workflow {

namespace {

// One or more ids inside a single pair of brackets, such as "s1, s2" or "^s1、s2".
constexpr std::string_view kGroup = R"([ \t]*\^?[sSrR][0-9]+(?:[ \t,，、;；&/+]+[sSrR][0-9]+)*[ \t]*)";

std::string build_marker_pattern() {
  const std::string g(kGroup);
  // The unclosed form "[s1" matches only at the end of the scanned text. Ids without brackets need
  // at least three digits, so "s12" in prose stays while "s123" is taken as a marker.
  return R"([ \t]*(?:`?\\?(?:\[\[)" + g + R"(\]\]|\(\[)" + g + R"(\]\)|\[)" + g + R"(\\?\]|\()" + g + R"(\)|（)" +
         g + "）|［" + g + "］|【" + g + R"(】|\[)" + g + R"($)`?|(?P<bare>\b[sS][0-9]{3,}\b)))";
}

const core::LazyRegex kToken(R"([sSrR][0-9]+)", core::kBuiltinRegexOptions, "built-in citation token pattern");
const core::LazyRegex kCitationOnlyLine(R"(^(?:[-+*]|[0-9]+[.)])?(?:\s*[*_`~.,;:!?，。；：！？])*$)",
                                        core::kBuiltinRegexOptions, "built-in citation line pattern");

const core::Regex& marker_regex() {
  static const core::LazyRegex marker(citation_marker_pattern(), core::kBuiltinRegexOptions,
                                      "built-in citation marker pattern");
  return marker.get();
}

// An unclosed marker is not accepted, because its last id may be cut short: "[s1" could be the
// start of "[s12]".
bool ends_closed(std::string_view marker) {
  while (!marker.empty() && marker.back() == '`') marker.remove_suffix(1);
  if (marker.empty()) return false;
  const char last = marker.back();
  if (last == ']' || last == ')') return true;
  for (std::string_view closing : {"）", "］", "】"})
    if (marker.ends_with(closing)) return true;
  return false;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// `from` must not be empty, or the loop would never advance. Replaced text is not scanned again,
// so ",,," becomes ",,".
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  std::string out;
  while (true) {
    const size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

}  // namespace

const std::string& citation_marker_pattern() {
  static const std::string pattern = build_marker_pattern();
  return pattern;
}

CitationCheck validate_citations(std::string_view answer, const std::set<std::string>& allowed_ids) {
  CitationCheck out;
  std::set<std::string> cited;
  const core::Regex& marker = marker_regex();
  size_t pos = 0;
  while (pos < answer.size()) {
    size_t end = answer.find('\n', pos);
    end = end == std::string_view::npos ? answer.size() : end + 1;
    const std::string_view line = answer.substr(pos, end - pos);
    pos = end;
    // The line ending is set aside so that the pattern's end anchor meets the content's end, and a
    // CRLF is restored unchanged.
    size_t content_end = line.size();
    while (content_end > 0 && (line[content_end - 1] == '\n' || line[content_end - 1] == '\r')) --content_end;
    const std::string_view content = line.substr(0, content_end);
    const std::string_view terminator = line.substr(content_end);

    std::string rebuilt;
    size_t copied = 0;
    bool any_marker = false;
    auto scanned = marker.for_each_match(content, [&](const core::Match& m) {
      any_marker = true;
      const auto span = *m.span();
      rebuilt.append(content.substr(copied, span.start - copied));
      copied = span.end;
      const std::string_view text = m.group();
      // The marker is removed whether or not its ids are accepted. With only s1 allowed, "Done
      // [s1][s9]." becomes "Done.", cites s1 and counts one unparsed token. An empty allowed set
      // therefore strips markers and cites nothing.
      const bool acceptable = !allowed_ids.empty() && (m.matched(*marker.group_index("bare")) || ends_closed(text));
      (void)kToken.get().for_each_match(text, [&](const core::Match& t) {
        std::string id = lower_ascii(t.group());
        if (acceptable && allowed_ids.contains(id)) {
          if (cited.insert(id).second) out.citations.push_back(std::move(id));
        } else {
          ++out.unparsed_token_count;
        }
        return true;
      });
      return true;
    });
    // A line the patterns cannot scan (invalid UTF-8, match limit) is kept as written.
    if (!scanned || !any_marker) {
      out.text.append(line);
      continue;
    }
    rebuilt.append(content.substr(copied));
    const std::string_view trimmed = core::unicode::trim(rebuilt);
    // A line such as "- [s1]" is reduced to "-" and dropped with its line ending. Blank lines of
    // the answer had no marker and were already copied.
    auto only_citations = kCitationOnlyLine.get().is_match(trimmed);
    if (only_citations && *only_citations) continue;
    // Taking the marker out of "a, [s1], b" leaves "a,, b", which this turns into "a, b". Lines
    // without markers never get here and keep their commas.
    replace_all(rebuilt, ",,", ",");
    replace_all(rebuilt, "，，", "，");
    out.text += rebuilt;
    out.text.append(terminator);
  }
  return out;
}

}  // namespace ask_ai_workflow

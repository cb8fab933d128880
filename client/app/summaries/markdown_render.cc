/*
 * Turns a summary document into Markdown with footnote sources, and into passages that carry
 * segment ids. The body text first goes through one scan that finds citations such as "[S3]" or
 * links to a segment, and copies code, HTML, escapes and reference definitions untouched. The scan
 * returns the rewritten text, the citations in order of first use and, for passages, the offsets
 * where they stood. Speaker placeholders are replaced only after the scan, since those offsets
 * refer to its own output. The fence, HTML and label helpers decide what counts as literal text.
 */
#include "summaries/markdown_render.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <functional>
#include <unordered_map>

#include "core/unicode.h"
#include "locale/catalogue.h"
#include "speaker_identity/speaker_placeholders.h"
#include "summaries/body_markdown.h"
#include "summaries/citation_matching.h"
#include "summaries/markdown_lines.h"

namespace summaries {

namespace {

using core::json::as_string;
using core::json::member;
using core::json::Value;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Accepts digits only, and none for an empty or overflowing number. The division tests before
// multiplying: 18446744073709551615 passes, while a last digit of 6 makes the limit one less than
// n and is refused.
std::optional<uint64_t> parse_u64(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

bool has_unicode_white_space(std::string_view text) {
  for (char32_t c : core::unicode::decode_utf8(text))
    if (core::unicode::is_white_space(c)) return true;
  return false;
}

// The remainder of a line after its block-quote prefixes; none past three leading blanks.
std::optional<std::string_view> strip_quote_prefixes(std::string_view line) {
  // Each round takes up to three blanks, one ">" and one optional blank, so "> > a" leaves "a". In
  // ">     a" four blanks remain after the first round, which makes the rest indented code and
  // gives none.
  for (;;) {
    size_t blanks = 0;
    while (blanks < line.size() && line[blanks] == ' ') ++blanks;
    if (blanks > 3) return std::nullopt;
    if (blanks < line.size() && line[blanks] == '>') {
      line.remove_prefix(blanks + 1);
      if (!line.empty() && line[0] == ' ') line.remove_prefix(1);
      continue;
    }
    return line;
  }
}

// None counts as code, so a caller that gets false may dereference the rest.
bool is_indented_code(std::optional<std::string_view> rest) {
  if (!rest) return true;
  return (rest->size() >= 4 && rest->starts_with("    ")) || rest->starts_with("\t");
}

bool is_reference_definition(std::string_view rest) {
  size_t i = 0;
  while (i < rest.size() && rest[i] == ' ') ++i;
  if (i >= rest.size() || rest[i] != '[') return false;
  return rest.find("]:", i + 1) != std::string_view::npos;
}

// Remembers the open fence between lines, so track must see the lines in order, once each.
struct FenceState {
  std::optional<std::pair<char, size_t>> open;
  // True when the line belongs to a fence (opening, inside or closing).
  bool track(std::string_view line) {
    const auto f = code_fence_of_line(line);
    if (open) {
      // A fence is closed by the same character, at least as many of them, with nothing but blanks
      // behind: "~~~~" closes "~~~", while "~~~ js" inside it is content.
      if (f && f->ch == open->first && f->length >= open->second && core::unicode::is_blank(f->rest)) open.reset();
      return true;
    }
    // A backtick fence may not have another backtick behind its run; "```x```" on one line is a
    // code span, not an opening.
    if (f && (f->ch == '~' || f->rest.find('`') == std::string_view::npos)) {
      open = std::pair{f->ch, f->length};
      return true;
    }
    return false;
  }
};

// The line keeps its LF, so adding its size to the start gives the next line, and it is never
// empty while start is inside the text.
std::string_view line_at(std::string_view text, size_t start) {
  size_t nl = text.find('\n', start);
  return text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl + 1 - start);
}

std::optional<size_t> html_span_end_with(std::string_view t, size_t p, size_t gt);

// Look-ups of the scan answered from tables built in one pass over the text, so that a text of
// unclosed brackets or backtick runs is not walked again from every opening character.
class ScanIndex {
 public:
  // The first pass pairs brackets with one stack per kind, so "[(]" still pairs its square
  // brackets. A line break clears both stacks. In "[a [b]" the inner pair is recorded and the
  // outer "[" keeps kNone.
  explicit ScanIndex(std::string_view text) : text_(text) {
    escaped_.assign(text.size(), false);
    bracket_match_.assign(text.size(), kNone);
    std::vector<size_t> squares, parens;
    for (size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '\\') {
        if (i + 1 < text.size()) escaped_[i + 1] = true;
        ++i;
        continue;
      }
      if (c == '\n' || c == '\r') {
        squares.clear();
        parens.clear();
      } else if (c == '[') {
        squares.push_back(i);
      } else if (c == '(') {
        parens.push_back(i);
      } else if (c == ']' && !squares.empty()) {
        bracket_match_[squares.back()] = i;
        squares.pop_back();
      } else if (c == ')' && !parens.empty()) {
        bracket_match_[parens.back()] = i;
        parens.pop_back();
      }
    }
    // Backslashes are ignored in this pass, because they do not escape inside a code span. Whole
    // runs are stored by length in ascending order, which the binary searches in code_span_end
    // depend on.
    for (size_t i = 0; i < text.size();) {
      if (text[i] != '`') {
        if (text[i] == '\n' && i + 1 < text.size() && text[i + 1] == '\n') blank_lines_.push_back(i);
        ++i;
        continue;
      }
      size_t n = 0;
      while (i + n < text.size() && text[i + n] == '`') ++n;
      runs_by_length_[n].push_back(i);
      i += n;
    }
  }

  // The end of the code span whose opening run starts at `p`: the next run of exactly as many
  // backticks within reach and before a blank line.
  std::optional<size_t> code_span_end(size_t p, size_t* run_out) const {
    // The run length is reported even when no end is found, so the caller can step over the
    // unclosed run at once. In "``a`b``" the single backtick has another length and is passed
    // over; the result is 7.
    size_t n = 0;
    while (p + n < text_.size() && text_[p + n] == '`') ++n;
    if (run_out) *run_out = n;
    const size_t from = p + n;
    const size_t limit = std::min(text_.size(), from + kCodeSpanReach);
    auto runs = runs_by_length_.find(n);
    if (runs == runs_by_length_.end()) return std::nullopt;
    auto s = std::lower_bound(runs->second.begin(), runs->second.end(), from);
    if (s == runs->second.end() || *s >= limit) return std::nullopt;
    auto d = std::lower_bound(blank_lines_.begin(), blank_lines_.end(), from);
    // A blank line between the two runs ends the paragraph, and a code span cannot cross it.
    if (d != blank_lines_.end() && *d < *s) return std::nullopt;
    return *s + n;
  }

  // The bracket closing the one at `p` on its line, nested pairs counted and backslash pairs
  // passed over, when it lies less than 4096 bytes after `reach_from`.
  std::optional<size_t> matching_close(size_t p, char open, char close, size_t reach_from) const {
    // The constructor skips escaped characters, so the table has no entry for a bracket there and
    // the line has to be walked instead.
    if (escaped_[p]) return walk_close(p, open, close, reach_from);
    const size_t q = bracket_match_[p];
    if (q == kNone || q >= reach_from + kBracketReach) return std::nullopt;
    return q;
  }

  std::optional<size_t> html_span_end(size_t p) {
    if (text_.substr(p, 4) == "<!--") return html_span_end_with(text_, p, std::string_view::npos);
    // The last ">" found also answers for a later "<" that lies before it. When none was found, no
    // later position can have one either, so a text full of "<" is searched once rather than from
    // each of them.
    if (!(p >= gt_searched_from_ && (gt_found_ == std::string_view::npos || p < gt_found_))) {
      gt_searched_from_ = p + 1;
      gt_found_ = text_.find('>', p + 1);
    }
    return html_span_end_with(text_, p, gt_found_);
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  std::optional<size_t> walk_close(size_t p, char open, char close, size_t reach_from) const {
    int depth = 0;
    const size_t limit = reach_from + kBracketReach;
    // Starts on the opening bracket itself, which raises the depth to 1; the closer that brings it
    // back to 0 is the match.
    for (size_t i = p; i < text_.size(); ++i) {
      if (i >= limit) return std::nullopt;
      const char c = text_[i];
      if (c == '\n' || c == '\r') return std::nullopt;
      if (c == '\\') {
        ++i;
        continue;
      }
      if (c == open) ++depth;
      else if (c == close && --depth == 0) return i;
    }
    return std::nullopt;
  }

  std::string_view text_;
  std::vector<bool> escaped_;
  std::vector<size_t> bracket_match_;
  std::unordered_map<size_t, std::vector<size_t>> runs_by_length_;
  std::vector<size_t> blank_lines_;
  size_t gt_searched_from_ = static_cast<size_t>(-1);
  size_t gt_found_ = std::string_view::npos;
};

// Collects the footnote numbers already written in the body as "[^n]", so that new ones do not
// collide with them. Each piece ends at the next "[^", which keeps an unclosed marker from
// borrowing a later "]".
std::unordered_set<uint64_t> used_numbers(std::string_view body) {
  std::unordered_set<uint64_t> out;
  size_t at = body.find("[^");
  while (at != std::string_view::npos) {
    const size_t start = at + 2;
    const size_t next = body.find("[^", start);
    std::string_view piece = body.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    const size_t close = piece.find(']');
    if (close != std::string_view::npos) {
      std::string_view digits = piece.substr(0, close);
      if (digits.starts_with('+')) digits.remove_prefix(1);
      if (auto n = parse_u64(digits)) out.insert(*n);
    }
    at = next;
  }
  return out;
}

// One footnote: the cited segment and the number printed for it. A segment has one entry however
// often it is cited.
struct Citation {
  uint64_t segment;
  uint64_t number;
};
// The place of one citation as a byte offset into the rewritten text, not into the body that was
// scanned.
struct Position {
  uint64_t segment;
  size_t offset;
};

struct ScanResult {
  std::string text;
  std::vector<Citation> citations;
  std::vector<Position> positions;
};

// WithSources writes a "[^n]" marker; the other two remove the citation, and Passages also records
// where it stood.
enum class Mode { WithSources, WithoutSources, Passages };

// Copies the body from left to right and replaces citations on the way. Line-level tests come
// first, then escapes, HTML, code spans and brackets, so a "[S3]" inside one of the earlier forms
// stays as written. Each branch moves pos forward by at least one byte.
ScanResult citation_scan(std::string_view b, Mode mode) {
  const auto labels = collect_reference_labels(b);
  const auto used = used_numbers(b);
  ScanIndex index(b);
  ScanResult r;
  std::string& o = r.text;
  o.reserve(b.size());
  std::unordered_map<uint64_t, uint64_t> numbers;
  uint64_t counter = 1;
  FenceState fences;

  // "S12" gives 12, unless the body defines a reference label of that name; then the brackets are
  // an ordinary link.
  auto content_test = [&](std::string_view k) -> std::optional<uint64_t> {
    if (!is_source_label(k) || labels.contains(normalize_reference_label(k))) return std::nullopt;
    return parse_u64(k.substr(1));
  };
  // The kept text is what remains of a link, and next is the offset in the body just behind the
  // citation. If the body already has "[^1]", then "[S4] [S9] [S4]" is numbered 2, 3, 2.
  auto cite = [&](uint64_t segment, std::string_view kept, size_t next) {
    uint64_t number;
    if (auto it = numbers.find(segment); it != numbers.end()) {
      number = it->second;
    } else {
      while (used.contains(counter)) ++counter;
      number = counter;
      counter = number + 1;
      numbers.emplace(segment, number);
      r.citations.push_back({segment, number});
    }
    o += kept;
    if (mode == Mode::WithSources) {
      // Removing a citation would leave its leading blank stranded: "Done [S4]." becomes "Done."
      // and not "Done .". In "Done [S4][S5]." the first citation is followed by "[", so the blank
      // goes only with the second. Two blanks in a row are left alone.
      o += fmt::format("[^{}]", number);
    } else if (kept.empty() && !o.empty() && o.back() == ' ' && (o.size() == 1 || o[o.size() - 2] != ' ')) {
      constexpr std::string_view kFollowers = "\t\n\f\r !,.:;?";
      if (next >= b.size() || kFollowers.find(b[next]) != std::string_view::npos) o.pop_back();
    }
    // Recorded after the blank is dropped, otherwise the offset would point one byte too far.
    if (mode == Mode::Passages) r.positions.push_back({segment, o.size()});
  };

  size_t pos = 0;
  while (pos < b.size()) {
    // Only a line start that pos really lands on is tested; one inside a copied code span or HTML
    // comment is passed over and cannot open a fence.
    if (pos == 0 || b[pos - 1] == '\n') {
      const std::string_view line = line_at(b, pos);
      const bool fenced = fences.track(line);
      const auto rest = strip_quote_prefixes(line);
      // The order matters: is_indented_code returns true for none, so the rest is dereferenced
      // only when it has a value.
      if (fenced || is_indented_code(rest) || is_reference_definition(*rest)) {
        o += line;
        pos += line.size();
        continue;
      }
    }
    const char c = b[pos];
    if (c == '\\') {
      const size_t n = std::min<size_t>(2, b.size() - pos);
      o += b.substr(pos, n);
      pos += n;
      continue;
    }
    if (c == '<') {
      // A "<" that begins no tag, comment or autolink is plain text, and scanning goes on right
      // behind it.
      if (auto end = index.html_span_end(pos)) {
        o += b.substr(pos, *end - pos);
        pos = *end;
      } else {
        o += c;
        ++pos;
      }
      continue;
    }
    if (c == '`') {
      size_t run = 0;
      if (auto end = index.code_span_end(pos, &run)) {
        o += b.substr(pos, *end - pos);
        pos = *end;
      } else {
        o += b.substr(pos, run);
        pos += run;
      }
      continue;
    }
    if (c != '[') {
      o += c;
      ++pos;
      continue;
    }
    const size_t p = pos;
    // Without a partner on the line the "[" is literal, and what follows is still scanned for
    // citations.
    const auto q = index.matching_close(p, '[', ']', p);
    if (!q) {
      o += '[';
      ++pos;
      continue;
    }
    const std::string_view k = b.substr(p + 1, *q - p - 1);
    const bool image = p > 0 && b[p - 1] == '!';
    const size_t after = *q + 1;
    if (after < b.size() && b[after] == '(') {
      const auto rr = index.matching_close(after, '(', ')', after + 1);
      // With no closing parenthesis the label is copied as it is and scanning resumes at the "(".
      if (!rr) {
        o += b.substr(p, after - p);
        pos = after;
        continue;
      }
      // "[S3](segment:3)" leaves only the citation, while "[the budget](#source-3)" keeps "the
      // budget" in front of it. Images and other links are copied whole.
      const auto link = parse_segment_link(b.substr(after + 1, *rr - after - 1));
      if (link && !image) {
        cite(*link, is_source_label(k) ? std::string_view() : k, *rr + 1);
      } else {
        o += b.substr(p, *rr + 1 - p);
      }
      pos = *rr + 1;
      continue;
    }
    // A reference link such as "[text][label]" or "[label][]" is copied whole when its label is
    // defined. Otherwise only the first bracket is handled below and the second in the next round,
    // so "[S3][S4]" gives two citations.
    if (after < b.size() && b[after] == '[') {
      if (const auto rr = index.matching_close(after, '[', ']', after)) {
        const std::string_view second = b.substr(after + 1, *rr - after - 1);
        if (labels.contains(normalize_reference_label(second.empty() ? k : second))) {
          o += b.substr(p, *rr + 1 - p);
          pos = *rr + 1;
          continue;
        }
      }
    }
    if (auto segment = content_test(k); segment && !image) {
      cite(*segment, {}, after);
    } else {
      o += b.substr(p, after - p);
    }
    pos = after;
  }
  return r;
}

// Expects a finite number that is not negative. Fractions are cut off, so 3725.9 gives "01:02:05",
// and hours go on past 24 and past two digits.
std::string time_text(double seconds) {
  const auto s = static_cast<uint64_t>(seconds);
  return fmt::format("{:02}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

std::string source_entry(const Value& document, const Citation& citation, std::string_view locale) {
  const auto segment = find_cited_segment(document, citation.segment);
  // The entry is written even when the segment is gone, so the number in the body still has a
  // footnote to point to.
  if (!segment) {
    std::string message = locale::translate(locale, "Original source unavailable for this saved summary (segment S{id}).");
    message = locale::fill_placeholders(message, {{"id", std::to_string(citation.segment)}});
    return fmt::format("[^{}]: {}\n\n", citation.number, message);
  }
  std::string speaker(as_string(member(*segment, "speaker")).value_or(""));
  // The stored label serves as the key to the document's names and is itself printed when it has
  // none.
  if (auto name = as_string(member(member(document, "speaker_names"), speaker))) speaker = std::string(*name);
  std::string time;
  const Value& start = member(*segment, "start");
  if (!start.is_number() || !std::isfinite(start.get<double>()) || start.get<double>() < 0) {
    time = locale::translate(locale, "Timestamp unavailable");
  } else {
    const double s = start.get<double>();
    time = time_text(s);
    const Value& end = member(*segment, "end");
    // The end is shown only when it lies after the start; an equal, earlier or unusable end leaves
    // the start time alone.
    if (end.is_number() && std::isfinite(end.get<double>()) && end.get<double>() > s)
      time = fmt::format("{}\u2013{}", time, time_text(end.get<double>()));
  }
  const std::string speaker_part = speaker.empty() ? std::string() : " \u00B7 " + escape_markdown(speaker);
  std::string out = fmt::format("[^{}]: {}{}\n\n", citation.number, time, speaker_part);
  // The four blanks keep the quoted lines inside the footnote.
  for (std::string_view line : text_lines(as_string(member(*segment, "text")).value_or("")))
    out += fmt::format("    > {}\n", escape_markdown(line));
  out += '\n';
  return out;
}

}  // namespace

// Looks behind quote prefixes and at most one list marker, so "> - ```js" is a fence of length 3
// with the rest "js". The rest is a view into the line and keeps its LF if there is one.
std::optional<CodeFence> code_fence_of_line(std::string_view line) {
  auto rest = strip_quote_prefixes(line);
  if (!rest || is_indented_code(rest)) return std::nullopt;
  std::string_view r = *rest;
  while (!r.empty() && r[0] == ' ') r.remove_prefix(1);
  auto drop_blanks = [&] {
    while (!r.empty() && r[0] == ' ') r.remove_prefix(1);
  };
  if (r.starts_with("- ") || r.starts_with("* ") || r.starts_with("+ ")) {
    r.remove_prefix(2);
    drop_blanks();
  } else {
    // Counting may reach ten digits so that the test below can tell a number that is too long from
    // a marker of nine digits.
    size_t d = 0;
    while (d < r.size() && d < 10 && is_digit(r[d])) ++d;
    if (d >= 1 && d <= 9 && d + 1 < r.size() && (r[d] == '.' || r[d] == ')') && r[d + 1] == ' ') {
      r.remove_prefix(d + 2);
      drop_blanks();
    }
  }
  if (r.empty() || (r[0] != '`' && r[0] != '~')) return std::nullopt;
  size_t n = 0;
  while (n < r.size() && r[n] == r[0]) ++n;
  if (n < 3) return std::nullopt;
  return CodeFence{r[0], n, r.substr(n)};
}

// Gathers the labels of lines like "[S3]: notes", here "s3", in normalized form; lookups must
// normalize too. Lines in fences, indented code, or starting inside a code span or HTML span
// define nothing.
std::unordered_set<std::string> collect_reference_labels(std::string_view text) {
  std::unordered_set<std::string> out;
  FenceState fences;
  ScanIndex index(text);
  size_t skip = 0;
  size_t start = 0;
  while (start < text.size()) {
    const std::string_view line = line_at(text, start);
    const size_t end = start + line.size();
    bool settled = false;
    if (start >= skip) {
      if (fences.track(line)) {
        settled = true;
      } else {
        const auto rest = strip_quote_prefixes(line);
        if (is_indented_code(rest)) {
          settled = true;
        } else {
          std::string_view r = *rest;
          while (!r.empty() && r[0] == ' ') r.remove_prefix(1);
          if (r.starts_with('[')) {
            const size_t close = r.find("]:", 1);
            if (close != std::string_view::npos) {
              out.insert(normalize_reference_label(r.substr(1, close - 1)));
              settled = true;
            }
          }
        }
      }
    }
    if (!settled) {
      // When a span from an earlier line ends within this one, the walk resumes behind it. If the
      // span covers the whole line, the loop does not run.
      size_t i = std::max(start, skip);
      while (i < end) {
        const char c = text[i];
        if (c == '\\') {
          // This may step beyond the line end, which is harmless because the next line starts from
          // end and not from i.
          i += 2;
        } else if (c == '<') {
          if (auto e = index.html_span_end(i)) {
            i = *e;
            // Moving skip past the span is what keeps the following lines inside it from being
            // read as fences or definitions.
            skip = std::max(skip, *e);
          } else {
            ++i;
          }
        } else if (c == '`') {
          size_t run = 0;
          if (auto e = index.code_span_end(i, &run)) {
            i = *e;
            skip = std::max(skip, *e);
          } else {
            i += run;
          }
        } else {
          ++i;
        }
      }
    }
    start = end;
  }
  return out;
}

std::optional<size_t> raw_html_span_end(std::string_view t, size_t p) {
  return html_span_end_with(t, p, t.substr(p, 4) == "<!--" ? std::string_view::npos : t.find('>', p + 1));
}

namespace {

// `gt` is the first ">" after `p`.
std::optional<size_t> html_span_end_with(std::string_view t, size_t p, size_t gt) {
  if (t.substr(p, 4) == "<!--") {
    // "<!-->" and "<!--->" are whole comments: the closing "-->" may share the opening dashes.
    const size_t close = t.find("-->", p + 2);
    // An unclosed comment covers the remaining text.
    return close == std::string_view::npos ? t.size() : close + 3;
  }
  if (gt == std::string_view::npos || gt - p >= kBracketReach) return std::nullopt;
  const std::string_view c = t.substr(p + 1, gt - p - 1);

  // A name after an optional slash, followed by white space, a slash or the end: "br/", "/div" and
  // "a href=x" pass, "3 < 4" style text does not.
  auto tag_test = [&] {
    size_t i = 0;
    if (i < c.size() && c[i] == '/') ++i;
    if (i >= c.size() || !is_alpha(c[i])) return false;
    while (i < c.size() && (is_alpha(c[i]) || is_digit(c[i]) || c[i] == '-')) ++i;
    return i == c.size() || std::string_view("\t\n\f\r /").find(c[i]) != std::string_view::npos;
  };
  // The scheme has 2 to 32 characters and starts with a letter, so "https:" passes and "c:" does
  // not.
  auto uri_autolink = [&] {
    const size_t colon = c.find(':');
    if (colon == std::string_view::npos || colon < 2 || colon > 32 || !is_alpha(c[0])) return false;
    for (size_t i = 0; i < colon; ++i)
      if (!is_alpha(c[i]) && !is_digit(c[i]) && c[i] != '+' && c[i] != '-' && c[i] != '.') return false;
    return true;
  };
  auto email_autolink = [&] {
    const size_t at = c.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == c.size()) return false;
    constexpr std::string_view kLocal = ".!#$%&'*+/=?^_`{|}~-";
    for (size_t i = 0; i < at; ++i)
      if (!is_alpha(c[i]) && !is_digit(c[i]) && kLocal.find(c[i]) == std::string_view::npos) return false;
    for (size_t i = at + 1; i < c.size(); ++i)
      if (!is_alpha(c[i]) && !is_digit(c[i]) && c[i] != '-' && c[i] != '.') return false;
    return true;
  };
  // Autolinks contain no white space, so once there is some, only a tag can match.
  const bool matches = has_unicode_white_space(c) ? tag_test() : (tag_test() || uri_autolink() || email_autolink());
  if (!matches) return std::nullopt;

  size_t w = 0;
  while (w < c.size() && std::string_view("\t\n\f\r ").find(c[w]) != std::string_view::npos) ++w;
  size_t we = w;
  while (we < c.size() && std::string_view("\t\n\f\r ").find(c[we]) == std::string_view::npos) ++we;
  std::string word;
  for (char ch : c.substr(w, we - w)) word += lower(ch);
  // For an opening pre or code tag the span includes the content up to the closing tag in either
  // letter case, or to the end of the text, so citations in it are not rewritten. A closing tag
  // met by itself gives the word "/pre" and ends at its own ">".
  if (word == "pre" || word == "code") {
    const std::string closing = "</" + word + ">";
    for (size_t i = gt + 1; i + closing.size() <= t.size(); ++i) {
      bool same = true;
      for (size_t k = 0; k < closing.size() && same; ++k) same = lower(t[i + k]) == closing[k];
      if (same) return i + closing.size();
    }
    return t.size();
  }
  return gt + 1;
}

}  // namespace

// "<segment:12>" and " #source-12 " both give 12. Everything behind the prefix must be digits, so
// a link with a title gives none.
std::optional<uint64_t> parse_segment_link(std::string_view destination) {
  std::string_view d = core::unicode::trim(destination);
  if (d.starts_with('<')) {
    if (d.size() == 1) return std::nullopt;
    if (d.ends_with('>')) d = d.substr(1, d.size() - 2);
  }
  for (std::string_view prefix : {"segment:", "#source-", "#segment-"})
    if (d.starts_with(prefix)) return parse_u64(d.substr(prefix.size()));
  return std::nullopt;
}

// Only a capital S counts, and digits that overflow 64 bits make the text an ordinary label.
bool is_source_label(std::string_view text) {
  return text.size() >= 2 && text[0] == 'S' && parse_u64(text.substr(1)).has_value();
}

// White space runs become one blank and the ends are trimmed, while only ASCII letters are
// lowercased: "Foo  BAR" and "foo bar" share a label, but "É" and "é" do not.
std::string normalize_reference_label(std::string_view text) {
  std::string out;
  std::string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!out.empty()) out += ' ';
    out += piece;
    piece.clear();
  };
  for (char32_t c : core::unicode::decode_utf8(text)) {
    if (core::unicode::is_white_space(c)) {
      flush();
    } else if (c >= 'A' && c <= 'Z') {
      piece += static_cast<char>(c - 'A' + 'a');
    } else {
      piece += core::unicode::encode_utf8(c);
    }
  }
  flush();
  return out;
}

// A supported locale stored with the document wins; otherwise the language is detected from the
// joined segment texts.
std::string speaker_label_language(const Value& document) {
  if (auto l = as_string(member(member(document, "provenance"), "speaker_label_locale"));
      l && (*l == "zh-CN" || *l == "en" || *l == "ru"))
    return std::string(*l);
  std::string joined;
  bool first = true;
  // Segments may be nested in arrays, hence the recursion. Being a std::function lets the lambda
  // call itself by name.
  std::function<void(const Value&)> collect = [&](const Value& v) {
    if (!v.is_array()) return;
    for (const Value& e : v) {
      if (e.is_array()) {
        collect(e);
        continue;
      }
      if (auto t = as_string(member(e, "text"))) {
        if (!first) joined += '\n';
        first = false;
        joined += *t;
      }
    }
  };
  collect(member(document, "source_segments"));
  return speaker_identity::language_code(joined);
}

// The position sources_at is the byte offset where the source list starts, and equals the text
// size when there is none. Footnotes follow the order of first citation, matching the numbers
// given out by the scan.
RenderedMarkdown render_markdown(const Value& document, bool include_sources, std::string_view locale) {
  const std::string body = summary_body_markdown(document, locale, false);
  ScanResult scan = citation_scan(body, include_sources ? Mode::WithSources : Mode::WithoutSources);
  const std::string localized =
      speaker_identity::localize_speaker_placeholders(scan.text, speaker_label_language(document));
  const auto title = as_string(member(document, "title"));
  RenderedMarkdown out;
  out.text = fmt::format("# {}\n\n{}\n", title ? std::string(*title) : locale::translate(locale, "Summary"), localized);
  out.sources_at = out.text.size();
  if (include_sources && !scan.citations.empty()) {
    out.text += fmt::format("\n## {}\n\n", locale::translate(locale, "Sources"));
    for (const Citation& c : scan.citations) out.text += source_entry(document, c, locale);
  }
  return out;
}

// Splits the text at sources_at; the second part is empty when no sources were written.
OwnedMarkdown render_markdown_owned(const Value& document, bool include_sources, std::string_view locale) {
  RenderedMarkdown r = render_markdown(document, include_sources, locale);
  return {r.text.substr(0, r.sources_at), r.text.substr(r.sources_at)};
}

core::Result<std::string> export_summary_text(const Value& document, std::string_view format, bool include_sources,
                                              std::string_view locale) {
  // The format is tested before rendering, so an unsupported one costs nothing.
  if (format != "md") return core::fail(std::string(kUnsupportedExportFormat));
  return render_markdown(document, include_sources, locale).text;
}

// Cuts the scanned text into passages line by line. A cited line becomes its own passage under the
// current heading, with its segment ids; lines without citations are gathered into passages with
// no ids. A heading line ends the gathered text and is kept only as the heading for later cited
// lines.
std::vector<TextBlock> render_markdown_with_sources(const Value& document, std::string_view locale, size_t limit) {
  if (limit == 0) limit = 1;
  const std::string body = summary_body_markdown(document, locale, true);
  const ScanResult scan = citation_scan(body, Mode::Passages);
  const std::string_view o = scan.text;
  const auto title = as_string(member(document, "title"));
  std::string heading = fmt::format("# {}", title ? std::string(*title) : std::string("Summary"));

  std::vector<TextBlock> passages;
  std::string acc;
  auto flush = [&] {
    if (!core::unicode::is_blank(acc)) passages.push_back({acc, {}});
    acc.clear();
  };
  size_t next_position = 0;
  size_t start = 0;
  while (start < o.size()) {
    const std::string_view line = line_at(o, start);
    const size_t e = start + line.size();
    const bool has_lf = line.ends_with('\n');
    std::vector<uint64_t> ids;
    // Offsets rise with the text, so one index serves the whole loop. An offset equal to e belongs
    // to the next line, where a removed citation stood at the very start; on a last line without
    // LF there is no next line, so it is taken here.
    while (next_position < scan.positions.size() &&
           (scan.positions[next_position].offset < e || (!has_lf && scan.positions[next_position].offset == e))) {
      const uint64_t id = scan.positions[next_position].segment;
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
      ++next_position;
    }
    if (line.starts_with('#')) {
      flush();
      std::string_view h = line;
      while (!h.empty() && std::string_view(" \t\n\r\f\v").find(h.back()) != std::string_view::npos) h.remove_suffix(1);
      heading = std::string(h);
    } else if (!ids.empty()) {
      flush();
      passages.push_back({fmt::format("{}\n{}", heading, core::unicode::trim(line)), std::move(ids)});
    } else {
      acc += line;
      // The size is tested after a whole line is added, so a passage can exceed the limit;
      // chunk_blocks cuts it down afterwards.
      if (core::unicode::scalar_count(acc) >= limit) flush();
    }
    start = e;
  }
  flush();
  // A document with no text still yields one passage, its heading.
  if (passages.empty()) passages.push_back({heading, {}});

  const std::string language = speaker_label_language(document);
  const SpeakerNamer namer = [&](std::string_view text) {
    return speaker_identity::localize_speaker_placeholders(text, language);
  };
  // The names are put in before the size cut, so the limit holds for the localized text. A long
  // cited passage has its heading only in the first chunk, but its ids in each chunk kept.
  return chunk_blocks(passages, namer, limit);
}

}  // namespace summaries

/*
 * Turns a model's answer text into a JSON object by trying looser and looser readings until one
 * holds. Text enters through parse_structured_answer, which passes it through sanitize_utf8 and,
 * in lenient mode, may strip reasoning markup before handing it to parse_document. There a fence
 * is peeled off and JSON, item salvage, a field scan and plain prose are tried in turn, so the
 * order decides how much structure survives. An answer that fits none of these fails with
 * kNoUsableContent, unless lenient mode accepts it as a single word.
 */
#include "summary_generation/output_recovery.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include "core/unicode.h"
#include "summary_generation/item_salvage.h"
#include "summary_generation/readable_content.h"
#include "summary_generation/summary_text_patterns.h"
#include "summary_generation/text_rules.h"

namespace summary_generation {

namespace json = core::json;
namespace uni = core::unicode;
using json::Value;

namespace {

// A missing reason counts as unfinished, so a stream that broke off gets the incomplete label even
// when its JSON parses.
bool finished(const std::optional<std::string>& reason) { return reason && *reason == "stop"; }

Value prose_document(std::string text) {
  Value doc = Value::object();
  doc["recovered_text"] = std::move(text);
  doc["recovery_issue"] = std::string(kProseIssue);
  return doc;
}

// Replaces markup in a string member only when there was some, storing the result trimmed.
void clean_member(Value& holder, const char* name) {
  if (!holder.is_object()) return;
  auto it = holder.find(name);
  if (it == holder.end() || !it->is_string()) return;
  const std::string& text = it->get_ref<const std::string&>();
  auto found = REASONING_MARKUP_PATTERN->find(text);
  if (!found || !*found) return;
  *it = std::string(uni::trim(remove_reasoning_markup(text)));
}

// Needed after parsing because the lenient path leaves markup in text that opens like JSON or a
// fence. Here it is cut from the decoded strings, where the inserted line feed cannot break the
// syntax.
void clean_document(Value& doc) {
  for (const char* name : {"recovered_text", "markdown", "summary", "content"}) clean_member(doc, name);
  if (doc.is_object() && doc.contains("sections") && doc["sections"].is_array())
    for (auto& section : doc["sections"]) clean_member(section, "markdown");
}

// The fenced body when the text is a JSON (or untyped) fence; nothing otherwise.
std::optional<std::string_view> fence_body(std::string_view trimmed) {
  if (trimmed.size() < 3 || !trimmed.starts_with("```")) return std::nullopt;
  std::string_view rest = trimmed.substr(3);
  size_t nl = rest.find('\n');
  std::string_view info = rest.substr(0, nl);
  std::string_view info_trimmed = uni::trim(info);
  if (!info_trimmed.empty() && !ascii_iequals(info_trimmed, "json")) return std::nullopt;
  std::string_view body = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  body = uni::trim(body);
  // A closing fence is optional, which lets a truncated answer through; repeated ones are peeled
  // off with the white space between them.
  while (body.ends_with("```")) {
    body.remove_suffix(3);
    body = uni::trim(body);
  }
  return body;
}

// One past the closing quote of the JSON string opened at text[open], or nothing when it does not close.
std::optional<size_t> string_end(std::string_view text, size_t open) {
  for (size_t i = open + 1; i < text.size(); ++i) {
    // The character after a backslash is skipped, so an escaped quote does not end the string. A
    // backslash at the very end moves i past the text, and the string counts as open.
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::nullopt;
}

// The value of a JSON string literal; raw control characters, common in broken answers, are read
// as their escapes.
std::optional<std::string> string_value(std::string_view raw) {
  auto parsed = json::parse(raw);
  if (!parsed || !parsed->is_string()) {
    std::string escaped;
    for (char c : raw) {
      if (static_cast<unsigned char>(c) < 0x20) {
        static constexpr char kHex[] = "0123456789abcdef";
        escaped += "\\u00";
        escaped += kHex[(c >> 4) & 0xF];
        escaped += kHex[c & 0xF];
      } else {
        escaped += c;
      }
    }
    parsed = json::parse(escaped);
    if (!parsed || !parsed->is_string()) return std::nullopt;
  }
  return parsed->get<std::string>();
}

// The whole path has to match, with * standing for an array position, so a string at sections, *,
// title is passed over.
bool is_collected_path(const std::vector<std::string>& p) {
  static const std::array<std::vector<std::string>, 11> kPaths = {{
      {"text"}, {"summary"}, {"content"}, {"markdown"}, {"statement"},
      {"commitments", "*", "qualifications"}, {"commitments", "*", "statement"}, {"sections", "*", "markdown"},
      {"sections", "*", "actions", "*", "text"}, {"sections", "*", "items", "*", "qualifications"},
      {"sections", "*", "items", "*", "statement"},
  }};
  for (const auto& want : kPaths)
    if (want == p) return true;
  return false;
}

}  // namespace

std::string remove_reasoning_markup(std::string_view text) {
  auto out = REASONING_MARKUP_PATTERN->replace_all(text, "\n");
  return out ? std::move(*out) : std::string(text);
}

// Walks the text once with a stack of open containers instead of parsing it, so what stands before
// the damage can still be read. A string's path is its container's path plus the current key or *.
// Breaking out of the loop keeps the texts collected so far.
std::vector<std::string> scan_document_fields(std::string_view candidate) {
  struct Container {
    std::vector<std::string> path;
    bool object = false;
    std::optional<std::string> key;
    bool expecting_key = false;
  };
  std::vector<Container> stack;
  std::vector<std::string> collected;
  std::set<std::string> seen;
  // Taking the segment uses up the key. In {"text": "a" "b"} the first string has the path text
  // and the second an empty name, so b is not collected.
  auto segment = [](Container& c) {
    if (!c.object) return std::string("*");
    std::string s = c.key.value_or("");
    c.key.reset();
    return s;
  };
  for (size_t i = 0; i < candidate.size(); ++i) {
    const char c = candidate[i];
    if (c == '{' || c == '[') {
      if (!json::readable_depth(stack.size() + 1)) break;
      Container next;
      next.object = c == '{';
      next.expecting_key = next.object;
      if (!stack.empty()) {
        next.path = stack.back().path;
        next.path.push_back(segment(stack.back()));
        // A container where a key belongs stands as that member's value: what follows is no key.
        stack.back().expecting_key = false;
      }
      stack.push_back(std::move(next));
    } else if (c == '"') {
      auto end = string_end(candidate, i);
      // An unclosed string is typical of a truncated answer; its partial text is dropped and the
      // scan ends.
      if (!end) break;
      std::string_view raw = candidate.substr(i, *end - i);
      i = *end - 1;
      if (!stack.empty() && stack.back().object && stack.back().expecting_key) {
        auto key = string_value(raw);
        if (!key) break;
        stack.back().key = std::move(*key);
        stack.back().expecting_key = false;
        continue;
      }
      std::vector<std::string> path;
      if (!stack.empty()) {
        path = stack.back().path;
        path.push_back(segment(stack.back()));
      }
      if (!is_collected_path(path)) continue;
      auto value = string_value(raw);
      if (!value) break;
      if (is_readable_content(*value) && seen.insert(*value).second) collected.push_back(std::move(*value));
    } else if (c == ',') {
      if (!stack.empty()) {
        if (stack.back().object) stack.back().expecting_key = true;
        // A number, true or null does not use up its key through segment, so the key is cleared
        // here before the next member.
        stack.back().key.reset();
      }
    } else if (c == '}' || c == ']') {
      if (!stack.empty()) stack.pop_back();
    }
  }
  return collected;
}

bool is_usable_prose(std::string_view text) {
  std::string_view t = uni::trim(text);
  if (t.starts_with('<') || t.starts_with('[') || t.starts_with('{')) return false;
  for (std::string_view line : split_lines(t)) {
    size_t lead = 0;
    while (lead < line.size() && (line[lead] == ' ' || line[lead] == '\t')) ++lead;
    line.remove_prefix(lead);
    line = uni::trim(line);
    for (std::string_view p : {"data:", "event:", "id:", "retry:", "HTTP/"})
      if (line.starts_with(p)) return false;
  }
  if (!is_readable_content(t)) return false;
  size_t lettered_words = 0, non_ascii_letters = 0;
  bool in_word = false, word_has_letter = false;
  for (char32_t c : uni::decode_utf8(t)) {
    if (uni::is_white_space(c)) {
      if (in_word && word_has_letter) ++lettered_words;
      in_word = word_has_letter = false;
      continue;
    }
    in_word = true;
    if (is_letter(c)) word_has_letter = true;
    if (c >= 0x80 && uni::is_alphabetic(c)) ++non_ascii_letters;
  }
  if (in_word && word_has_letter) ++lettered_words;
  // Two words containing a letter are enough, and so are two non-ASCII letters, since scripts
  // without spaces would count as one word: 会議 is one word but two letters and passes, while Hello
  // is one word with none and fails.
  return lettered_words > 1 || non_ascii_letters > 1;
}

core::Result<Value> parse_document(std::string_view text, const std::optional<std::string>& finish_reason) {
  std::string_view trimmed = uni::trim(text);
  std::string_view candidate = trimmed;
  bool fence_removed = false;
  if (auto body = fence_body(trimmed)) {
    candidate = *body;
    fence_removed = true;
  }
  // A fenced document is labelled incomplete even when it parses and the reason is "stop".
  const bool clean_finish = finished(finish_reason) && !fence_removed;
  auto parsed = json::parse(candidate, {.refuse_duplicates = false});
  if (parsed) {
    Value doc;
    if (parsed->is_object()) {
      doc = std::move(*parsed);
    } else if (parsed->is_string() && is_usable_prose(parsed->get_ref<const std::string&>())) {
      doc = prose_document(parsed->get<std::string>());
    } else {
      // Valid JSON of another kind, such as an array or a number, ends here; the salvage and scan
      // below run only on text that does not parse.
      return core::fail(std::string(kNoUsableContent));
    }
    if (!clean_finish) doc["recovery_issue"] = std::string(kIncompleteOutputIssue);
    return doc;
  }
  if (auto salvaged = salvage_complete_items(candidate)) return std::move(*salvaged);
  auto texts = scan_document_fields(candidate);
  if (!texts.empty()) {
    std::string joined;
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i) joined += "\n\n";
      joined += texts[i];
    }
    Value doc = Value::object();
    doc["_recovery_kind"] = std::string(kFieldsRecoveredKind);
    doc["_recovered_field_count"] = static_cast<uint64_t>(texts.size());
    doc["recovered_text"] = std::move(joined);
    doc["recovery_issue"] = std::string(kFieldsRecoveredIssue);
    return doc;
  }
  if (is_usable_prose(candidate)) return prose_document(std::string(candidate));
  return core::fail(std::string(kNoUsableContent));
}

core::Result<Value> parse_structured_answer(std::string_view answer, const std::optional<std::string>& finish_reason,
                                            bool lenient) {
  const std::string safe = uni::sanitize_utf8(answer);
  if (!lenient) {
    auto doc = parse_document(safe, finish_reason);
    if (doc) return doc;
    // Not a plain repeat: parse_document salvages the text without its fence and only after a
    // failed parse, while this tries the whole text, also when it was valid JSON of an unusable
    // kind.
    if (auto salvaged = salvage_complete_items(safe)) return std::move(*salvaged);
    return doc;
  }
  std::string_view lead = safe;
  lead.remove_prefix(std::min(lead.find_first_not_of(" \t\r\n\f\v"), lead.size()));
  // Markup becomes a line feed, which inside a JSON string is a raw control character and breaks
  // the parse, so text that opens like JSON or a fence keeps its markup until clean_document.
  std::string text = (lead.starts_with('"') || lead.starts_with('`') || lead.starts_with('{'))
                         ? safe
                         : remove_reasoning_markup(safe);
  auto doc = parse_document(text, finish_reason);
  if (doc) {
    clean_document(*doc);
    return doc;
  }
  std::string_view t = uni::trim(text);
  std::u32string w = uni::decode_utf8(t);
  // Closing punctuation is cut for the test alone: "Agreed." is checked as "Agreed", but the
  // document built below keeps the full stop.
  while (!w.empty() && std::u32string_view(U".!?\u3002\uFF1F\uFF01").find(w.back()) != std::u32string_view::npos)
    w.pop_back();
  if (!finished(finish_reason) || w.empty()) return doc;
  for (char32_t c : w)
    if (!is_letter(c)) return doc;
  std::string word = uni::encode_utf8(w);
  std::string lower = word;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::array<std::string_view, 14> kJunk = {"id",   "true",  "null",  "user",   "tool",
                                                             "data", "inst",  "json",  "false",  "event",
                                                             "retry", "system", "markdown", "assistant"};
  if (std::find(kJunk.begin(), kJunk.end(), lower) != kJunk.end()) return doc;
  // Case matters here, unlike in the list above: "DONE" and "DONE!" are refused, while "Done." is
  // kept as an answer.
  if (w.size() == 4 && t.starts_with("DONE")) return doc;
  Value prose = prose_document(std::string(t));
  clean_document(prose);
  return prose;
}

}  // namespace summary_generation

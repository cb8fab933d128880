/*
 * Turns the model's JSON output into lines, points, scores and orderings, mostly by building new
 * values from read-only input and skipping members of an unexpected type. Two routines change an
 * argument instead: expand_neighbours grows the caller's set, and normalize_template_headings
 * rewrites section headings in place. The latter is the one multi-step path: it renders the
 * sections to text, strips checkboxes, counts letters per script to pick a language, replaces
 * headings by position and journals the outcome. Scores and leads run parallel to their input, so
 * a rejected element leaves a zero or an empty string rather than a gap.
 */
#include "summary_generation/support_routines.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include <unicode/uscript.h>

#include "core/journal.h"
#include "core/unicode.h"
#include "summary_generation/chunk_planning.h"
#include "summary_generation/citation_checks.h"
#include "summary_generation/language_verdict.h"
#include "summary_generation/point_utilities.h"
#include "summary_generation/prompt_assembly.h"
#include "summary_generation/readable_content.h"
#include "summary_generation/section_markdown.h"
#include "summary_generation/summary_templates.h"
#include "summary_generation/text_rules.h"

namespace summary_generation {

namespace json = core::json;
namespace uni = core::unicode;
using json::Value;

namespace {

// The Script property of one character: U+30FC is Common, not kana, and U+F900 or U+3005 are
// Han, whatever block they sit in.
UScriptCode script_of(char32_t c) {
  // ICU reads the status before it works, so it must start as U_ZERO_ERROR. A failed lookup
  // becomes a code that matches none of the counted scripts; the letter then counts in the total
  // alone.
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
  return U_FAILURE(status) ? USCRIPT_INVALID_CODE : script;
}

}  // namespace

// Ids 3 and 7 give "text [S3][S7]". Ids that are not unsigned numbers are skipped, and the blank
// after the text stays even when no marker follows.
std::vector<std::string> action_item_line(const std::vector<Value>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    std::string markers;
    const Value& ids = json::member(item, "source_ids");
    if (ids.is_array())
      for (const auto& e : ids)
        if (auto id = json::as_unsigned(e)) markers += fmt::format("[S{}]", *id);
    out.push_back(fmt::format("{} {}", action_item_text(item).value_or(""), markers));
  }
  return out;
}

// The base score is the number of the segment's words found in `item_words`; a speaker match adds
// 1 and a cue word 0.5. With threshold 2, three shared words, a matching speaker and a cue word
// make 4.5.
std::vector<double> score_evidence_segments(const std::vector<EvidenceCandidate>& segments, const std::set<std::string>& item_words,
                                            std::string_view owner, const std::set<std::string>& cue_words, size_t threshold) {
  const std::string o = uni::to_lower(owner);
  std::vector<double> scores;
  for (const auto& s : segments) {
    size_t m = 0;
    for (const auto& w : s.words) m += item_words.contains(w);
    // The threshold is tested on shared words alone, before the bonuses, so an owner or cue match
    // cannot lift a segment that shares too little with the item.
    if (m < threshold) {
      scores.push_back(0);
      continue;
    }
    double score = static_cast<double>(m);
    const std::string speaker = uni::to_lower(s.speaker);
    // Containment is tried both ways, so owner "Alice" fits speaker "Alice Smith" and the reverse.
    // "all" and "group" name no single speaker and earn no bonus.
    if (!o.empty() && o != "all" && o != "group" && (speaker.find(o) != std::string::npos || o.find(speaker) != std::string::npos))
      score += 1;
    if (!cue_words.empty() && std::any_of(cue_words.begin(), cue_words.end(), [&](const std::string& w) { return s.words.contains(w); }))
      score += 0.5;
    scores.push_back(score);
  }
  return scores;
}

// Takes the largest `end`, not the last one, so neither lists nor segments need to be in order.
// Without a positive number the result is 0.
double transcript_end_seconds(const std::vector<Value>& segment_lists) {
  double end = 0;
  for (const auto& list : segment_lists)
    if (list.is_array())
      for (const auto& s : list)
        if (const Value& e = json::member(s, "end"); e.is_number()) end = std::max(end, e.get<double>());
  return end;
}

std::vector<Value> sort_points_by_time(std::vector<Value> points, const SegmentStarts& starts) {
  sort_points_by_first_cited(points, starts);
  return points;
}

std::string output_language_instruction(const Value& request) { return output_language_phrase(request); }

Value chain_fields(const Value& v) {
  Value f = Value::object();
  for (const char* name : {"task_id", "memo_id", "attempt_id", "operation_id", "chain_span_id", "model_identity"})
    f[name] = json::member(v, name);
  return f;
}

// Continues only for an id listed in kBuiltinTemplateIds; with any other id the sections stay
// untouched and nothing is journalled.
void normalize_template_headings(const Value& document, Value& sections) {
  const Value& id = json::member(json::member(document, "template"), "id");
  if (!id.is_string()) return;
  const std::string template_id = id.get<std::string>();
  if (std::find(std::begin(kBuiltinTemplateIds), std::end(kBuiltinTemplateIds), template_id) == std::end(kBuiltinTemplateIds)) return;
  std::string text;
  if (auto rendered = render_sections_markdown(sections)) {
    for (const auto& line : content_lines(rendered->markdown)) {
      if (!text.empty()) text += '\n';
      text += line;
    }
    // The x of a "[x]" token would otherwise count as a Latin letter and lower the Han or Cyrillic
    // share.
    text = strip_checkbox_tokens(text);
  }
  uint64_t letters = 0, han = 0, kana = 0, cyrillic = 0;
  for (char32_t c : uni::decode_utf8(text)) {
    // The ASCII bound also keeps the argument of std::isalpha in its valid range. Digits, blanks
    // and punctuation do not reach the total, so shares are of letters alone.
    if (!((c < 0x80 && std::isalpha(static_cast<int>(c))) || (c >= 0xAA && uni::is_alphabetic(c)))) continue;
    ++letters;
    const UScriptCode script = script_of(c);
    han += script == USCRIPT_HAN;
    kana += script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA;
    cyrillic += script == USCRIPT_CYRILLIC;
  }
  std::string language = "English";
  // A strict majority is needed: 6 Han of 10 letters pass (12 > 10), 5 do not (10 > 10 fails). A
  // single kana rules Chinese out, since Japanese mixes kana with Han. Text without letters, or
  // sections that did not render, stay "English".
  if (letters > 0 && han * 2 > letters && kana == 0) language = "简体中文";
  else if (letters > 0 && cyrillic * 2 > letters) language = "Русский";
  const Value localized = localized_template(Value{{"language", language}, {"template", {{"id", template_id}}}});
  const Value& own = json::member(json::member(document, "template"), "sections");
  uint64_t changed = 0;
  if (sections.is_array()) {
    // Headings go by position: the localized template's, else the document's own template's, else
    // "Notes". With two localized headings, a third section takes the document's third or "Notes".
    for (size_t i = 0; i < sections.size(); ++i) {
      const Value& loc = json::member(localized, "sections");
      std::string expected = "Notes";
      if (loc.is_array() && i < loc.size() && loc[i].is_string()) expected = loc[i].get<std::string>();
      else if (own.is_array() && i < own.size() && own[i].is_string()) expected = own[i].get<std::string>();
      // Headings that already match are not counted, so the journalled count may be 0; the record
      // is written all the same.
      if (json::member(sections[i], "heading") != Value(expected)) {
        sections[i]["heading"] = expected;
        ++changed;
      }
    }
  }
  // The journal has no key for the chain's span: it would drop that field and count the record
  // as carrying a rejected one.
  Value fields = chain_fields(document);
  fields.erase("chain_span_id");
  fields["stage"] = "structure";
  fields["reason_code"] = "template_headings_normalized";
  fields["outcome"] = "success";
  fields["count"] = changed;
  fields["language"] = language;
  runtime_journal::record("chain", "stage_detail", std::move(fields));
}

namespace {

// Depth-first, so texts of a nested array appear where that array stands among its siblings.
void collect_texts(const Value& values, std::vector<std::string>& out) {
  for (const auto& v : values) {
    if (v.is_array()) collect_texts(v, out);
    else if (const Value& t = json::member(v, "text"); t.is_string()) out.push_back(t.get<std::string>());
  }
}

}  // namespace

std::vector<std::string> collect_text_fields(const Value& values) {
  std::vector<std::string> out;
  if (values.is_array()) collect_texts(values, out);
  return out;
}

// Needs at least one line, because front() on an empty vector is undefined.
std::optional<Value> point_from_line_group(const std::vector<std::string>& lines) {
  const std::string lead = strip_number_marker(clean_point_text(uni::trim(lines.front())));
  std::string detail;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (uni::trim(lines[i]).empty()) continue;
    if (!detail.empty()) detail += " · ";
    // The line is trimmed just for the blank test; it joins the detail with its own outer white
    // space.
    detail += lines[i];
  }
  return project_points_with_sources(lead, detail);
}

std::vector<std::string> point_lead(const std::vector<Value>& points, std::string_view prompt_version) {
  std::vector<std::string> out;
  for (const auto& p : points) {
    std::string lead = uni::collapse_white_space(json::text_or_empty(json::member(p, "point")));
    // For this version a lead that the detail repeats is dropped: "Budget approved" before "budget
    // approved on Friday" becomes empty. The empty string is still pushed to keep one lead per
    // point.
    if (prompt_version == "summary-document-v6.0" && !lead.empty()) {
      const std::string detail = uni::collapse_white_space(json::text_or_empty(json::member(p, "detail")));
      if (uni::to_lower(detail).starts_with(uni::to_lower(lead))) lead.clear();
    }
    out.push_back(std::move(lead));
  }
  return out;
}

namespace {

// One id that is not an unsigned number rejects the whole list, so no text is filed under a
// partial key. Duplicates stay: [2,1,2] gives {1,2,2}, a different key from {1,2}.
std::optional<std::vector<uint64_t>> ascending_source_ids(const Value& v) {
  const Value& ids = json::member(v, "source_ids");
  if (!ids.is_array()) return std::nullopt;
  std::vector<uint64_t> out;
  for (const auto& id : ids) {
    auto n = json::as_unsigned(id);
    if (!n) return std::nullopt;
    out.push_back(*n);
  }
  std::ranges::sort(out);
  return out;
}

}  // namespace

std::map<std::vector<uint64_t>, std::string> index_texts_by_sources(const std::vector<Value>& items) {
  std::map<std::vector<uint64_t>, std::string> out;
  auto store = [&](const Value& v, const char* member) {
    const Value& text = json::member(v, member);
    if (!text.is_string()) return;
    // Assignment lets the later text win. An item's detail is stored before its points, so a point
    // citing the same ids replaces it.
    if (auto ids = ascending_source_ids(v)) out[std::move(*ids)] = text.get<std::string>();
  };
  for (const auto& item : items) {
    store(item, "detail");
    if (const Value& points = json::member(item, "points"); points.is_array())
      for (const auto& p : points) store(p, "text");
  }
  return out;
}

std::vector<Value> card_to_point(const std::vector<Value>& cards) {
  std::vector<Value> out;
  for (const auto& card : cards) {
    std::string detail;
    if (const Value& points = json::member(card, "points"); points.is_array())
      for (const auto& p : points)
        if (const Value& t = json::member(p, "text"); t.is_string()) {
          if (!detail.empty()) detail += ' ';
          detail += t.get<std::string>();
        }
    out.push_back(Value{{"point", json::member(card, "title")}, {"detail", std::move(detail)}});
  }
  return out;
}

// Follows the order of `indexes`, repeats included; at() throws for an index outside the table.
std::vector<TextEntry> select_entries(const std::vector<size_t>& indexes, const std::vector<TextEntry>& table) {
  std::vector<TextEntry> out;
  out.reserve(indexes.size());
  for (size_t i : indexes) out.push_back(table.at(i));
  return out;
}

std::optional<uint64_t> expand_neighbours(const std::vector<uint64_t>& ids,
                                          const std::map<uint64_t, std::vector<uint64_t>>& neighbours,
                                          std::set<uint64_t>& taken) {
  for (uint64_t id : ids)
    for (uint64_t next : neighbours.at(id))
      if (taken.insert(next).second) return next;
  return std::nullopt;
}

std::vector<Value> sort_by_text(std::vector<Value> texts) {
  // get_ref throws for a value that is not a string, so callers pass strings only. Byte order puts
  // "B" before "a".
  std::ranges::stable_sort(texts, [](const Value& a, const Value& b) {
    return a.get_ref<const std::string&>() < b.get_ref<const std::string&>();
  });
  return texts;
}

std::string strip_checkbox_tokens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // The bound keeps both lookaheads inside the text. Blanks around a token remain: "[x] done"
    // becomes " done".
    if (text[i] == '[' && i + 2 < text.size() && text[i + 2] == ']' &&
        (text[i + 1] == ' ' || text[i + 1] == 'x' || text[i + 1] == 'X')) {
      i += 3;
      continue;
    }
    out += text[i++];
  }
  return out;
}

}  // namespace summary_generation

/*
 * Builds the structured form of a summary from its written sections by fixed rules. Item
 * statements or Markdown lines become rows of label, text and source ids; for the general template
 * the rows turn into key points, which are cut to complete sentences, deduplicated and merged.
 * Metrics come from the rows and the transcript segments, and the caller's cards are passed
 * through unchanged. A general summary must then cover its sections, or a null value is returned
 * in place of the structure.
 */
#include "summary_generation/structure_projection.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "core/journal.h"
#include "core/regex.h"
#include "core/unicode.h"
#include "shared/json_collections.h"
#include "summary_generation/action_vocabulary.h"
#include "summary_generation/chunk_planning.h"
#include "summary_generation/citation_checks.h"
#include "summary_generation/point_utilities.h"
#include "summary_generation/readable_content.h"
#include "summary_generation/run_context.h"
#include "summary_generation/source_lines.h"
#include "summary_generation/summary_text_patterns.h"
#include "summary_generation/text_similarity.h"

namespace summary_generation {

namespace json = core::json;
namespace uni = core::unicode;
using json::Value;

namespace {

const core::LazyRegex SOURCE_MARKER(R"re(\[S(\d+)\])re", core::kBuiltinRegexOptions, kBundledPattern);
const core::LazyRegex LIST_MARKER(R"re(^\s*(?:[-*+]|\d+[.)])\s+)re", core::kBuiltinRegexOptions, kBundledPattern);
// A task line also fits LIST_MARKER, so it has to be tested before the list marker is stripped.
const core::LazyRegex TASK_LINE(R"re(^\s*(?:[-*+]|\d+[.)])\s+\[[ xX]\]\s+)re", core::kBuiltinRegexOptions, kBundledPattern);

// Rows are added through push_row alone, so the text is trimmed and not empty, and ids holds at
// least one id, all of them known segments.
struct Row {
  std::string label, text;
  std::vector<uint64_t> ids;
};

bool matches(const core::LazyRegex& p, std::string_view t) {
  auto m = p->is_match(t);
  return m && *m;
}

const std::u32string_view kClosing = U"\"')*]_}\u2019\u201D";

// Tells whether the dot that follows `before` belongs to an abbreviation. Looks at the last word
// without its leading marks, so "(e.g" is read as "e.g".
bool is_abbreviation(std::u32string_view before) {
  size_t end = before.size();
  size_t start = before.find_last_of(U" \t\n\r\f\v");
  std::u32string word(before.substr(start == std::u32string_view::npos ? 0 : start + 1, end));
  size_t lead = 0;
  while (lead < word.size() && !uni::is_alphanumeric(word[lead])) ++lead;
  word = word.substr(lead);
  for (char32_t& c : word)
    if (c < 0x80) c = static_cast<char32_t>(std::tolower(static_cast<int>(c)));
  static const std::set<std::u32string> kAbbreviations = {U"co",  U"mr",  U"ms",  U"dr",  U"st",  U"sr",  U"jr", U"vs",
                                                          U"inc", U"ltd", U"mrs", U"e.g", U"i.e", U"etc", U"prof"};
  if (kAbbreviations.contains(word)) return true;
  // Otherwise single ASCII letters joined by dots count, two at least: "U.S" passes, a lone "A" or
  // "3.5" does not.
  size_t pieces = 0;
  for (size_t at = 0; at <= word.size();) {
    size_t dot = word.find(U'.', at);
    std::u32string_view piece = std::u32string_view(word).substr(at, dot == std::u32string::npos ? std::u32string::npos : dot - at);
    if (piece.size() != 1 || !(piece[0] < 0x80 && std::isalpha(static_cast<int>(piece[0])))) return false;
    ++pieces;
    if (dot == std::u32string::npos) break;
    at = dot + 1;
  }
  return pieces >= 2;
}

// Earliest and latest start among the cited segments; segment ends play no part. Nothing when no
// cited segment has a numeric start, and the merge then does not pair the point by time.
std::optional<std::pair<double, double>> time_span(const Value& point, const Value& segments) {
  std::optional<std::pair<double, double>> span;
  const Value& ids = json::member(point, "source_ids");
  if (!ids.is_array() || !segments.is_array()) return span;
  for (const auto& s : segments) {
    auto id = json::as_unsigned(json::member(s, "id"));
    const Value& start = json::member(s, "start");
    if (!id || !start.is_number() || std::find(ids.begin(), ids.end(), Value(*id)) == ids.end()) continue;
    const double t = start.get<double>();
    span = span ? std::pair{std::min(span->first, t), std::max(span->second, t)} : std::pair{t, t};
  }
  return span;
}

}  // namespace

// Returns the trimmed text unless it looks cut off, and then keeps it up to its last complete
// sentence: "Budget approved. Next we will" becomes "Budget approved." Without a complete sentence
// it returns nothing, and the caller drops the row.
std::optional<std::string> complete_detail(std::string_view input) {
  const std::u32string text = uni::decode_utf8(uni::trim(input));
  std::u32string end = text;
  while (!end.empty() && uni::is_white_space(end.back())) end.pop_back();
  while (!end.empty() && kClosing.find(end.back()) != std::u32string_view::npos) end.pop_back();
  if (end.empty()) return uni::encode_utf8(text);
  if (std::u32string_view(U".!?\u3002\uFF01\uFF1F").find(end.back()) != std::u32string_view::npos) return uni::encode_utf8(text);
  bool fragment = std::u32string_view(U",;:\u2013\u2014\uFF0C\uFF1A\uFF1B\u3001").find(end.back()) != std::u32string_view::npos;
  if (!fragment) {
    size_t sp = end.find_last_of(U" \t\n\r");
    std::string last = uni::to_lower(uni::encode_utf8(end.substr(sp == std::u32string::npos ? 0 : sp + 1)));
    // A missing full stop alone does not make a fragment: "Budget approved" stays whole, while a
    // last word such as "to" or "because" shows that more was to follow.
    static const std::set<std::string> kOpen = {"is",    "be",    "or",    "if",     "to",     "of",     "are",     "was",
                                                "and",   "can",   "may",   "for",    "were",   "been",   "only",    "will",
                                                "must",  "with",  "that",  "being",  "while",  "would",  "could",   "might",
                                                "which", "unless", "should", "because", "without", "although"};
    fragment = kOpen.contains(last);
  }
  if (!fragment) return uni::encode_utf8(text);
  std::optional<size_t> cut;
  for (size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    bool ends = std::u32string_view(U"!?\u3002\uFF01\uFF1F").find(c) != std::u32string_view::npos;
    // A dot ends a sentence only before white space, a closing mark or the end of the text, so
    // "3.5" is not cut; the other marks need nothing after them.
    if (c == U'.' && !is_abbreviation(std::u32string_view(text).substr(0, i)))
      ends = i + 1 == text.size() || uni::is_white_space(text[i + 1]) || kClosing.find(text[i + 1]) != std::u32string_view::npos;
    if (!ends) continue;
    size_t j = i + 1;
    while (j < text.size() && kClosing.find(text[j]) != std::u32string_view::npos) ++j;
    cut = j;
  }
  if (!cut) return std::nullopt;
  return std::string(uni::trim(uni::encode_utf8(text.substr(0, *cut))));
}

// An item is covered only by a key point or card point with exactly its text and its sorted source
// ids; similar wording does not count. An action still pending verification fails the whole
// structure.
bool structure_covers_sections(const Value& sections, const Value& structure) {
  const Value& key_points = json::member(structure, "key_points");
  if (!key_points.is_array() || key_points.empty()) return false;
  std::set<std::pair<std::string, std::vector<uint64_t>>> covered;
  for (const auto& kp : key_points)
    if (auto ids = sorted_source_ids(kp); ids && json::member(kp, "detail").is_string()) covered.insert({kp["detail"].get<std::string>(), *ids});
  if (const Value& cards = json::member(structure, "cards"); cards.is_array())
    for (const auto& card : cards)
      if (const Value& points = json::member(card, "points"); points.is_array())
        for (const auto& p : points)
          if (auto ids = sorted_source_ids(p); ids && json::member(p, "text").is_string()) covered.insert({p["text"].get<std::string>(), *ids});
  if (!sections.is_array()) return true;
  for (const auto& section : sections) {
    if (const Value& actions = json::member(section, "actions"); actions.is_array())
      for (const auto& a : actions)
        if (json::member(a, "verification") == Value("pending")) return false;
    const Value& items = json::member(section, "items");
    if (items.is_array()) {
      for (const auto& item : items) {
        auto text = action_item_text(item);
        auto ids = sorted_source_ids(item);
        if (!text || !ids || !covered.contains({*text, *ids})) return false;
      }
    }
    // A section with items is accounted for by them; one without must be empty or blank.
    if (items.is_array() && !items.empty()) continue;
    if (json::member(section, "empty") != Value(true) && !uni::trim(json::text_or_empty(json::member(section, "markdown"))).empty()) return false;
  }
  return true;
}

// Returns the structure, a null value when a general summary is not covered, or the error of a
// cancel check or status call. The action count and the cards are taken from the caller as they
// are.
core::Result<Value> project_document_structure(const Value& document, const Value& sections, uint64_t action_count,
                                               std::vector<Value> cards, const std::atomic<int>& cancel,
                                               const SummaryStatusSink& status) {
  TRY(check_cancelled(cancel));
  const Value& segments = json::member(document, "source_segments");
  const std::set<uint64_t> known =
      segments.is_array() ? shared::collect_numeric_ids(segments.get_ref<const Value::array_t&>()) : std::set<uint64_t>{};
  const Value& tmpl = json::member(document, "template");
  const bool item_mode_template = json::member(tmpl, "generation") == Value(true);
  std::vector<Row> rows;
  // All or nothing: with segments 1 to 5, a row citing 2 and 9 is dropped, not reduced to 2.
  auto push_row = [&](std::string_view label, std::string_view text, std::vector<uint64_t> ids) {
    std::string t(uni::trim(text));
    if (t.empty() || ids.empty()) return;
    for (uint64_t id : ids)
      if (!known.contains(id)) return;
    rows.push_back({std::string(uni::trim(label)), std::move(t), std::move(ids)});
  };
  if (sections.is_array()) {
    for (const auto& section : sections) {
      const std::string heading = json::text_or_empty(json::member(section, "heading"));
      const Value& items = json::member(section, "items");
      // Items replace the section's Markdown in this mode; a section without an item array still
      // falls through to its lines.
      if (item_mode_template && items.is_array()) {
        for (const auto& item : items) {
          if (json::member(item, "evidence_status") == Value("unverified")) continue;
          const std::string category = json::text_or_empty(json::member(item, "category"));
          if (category == "optional" || category == "withdrawn") continue;
          const Value& s = json::member(item, "source_ids");
          if (!s.is_array()) continue;
          std::vector<uint64_t> ids;
          bool ok = true;
          for (const auto& e : s) {
            auto id = json::as_unsigned(e);
            ok = ok && id.has_value();
            if (id) ids.push_back(*id);
          }
          if (!ok) continue;
          auto text = action_item_text(item);
          push_row(json::text_or_empty(json::member(item, "label")), text ? *text : json::text_or_empty(json::member(item, "statement")), std::move(ids));
        }
        continue;
      }
      const std::string markdown = json::text_or_empty(json::member(section, "markdown"));
      for (std::string_view line : split_lines(markdown)) {
        std::string_view lead = line;
        // For a blank line the search gives npos, which the minimum turns into removing the whole
        // line.
        lead.remove_prefix(std::min(lead.find_first_not_of(" \t\r\n\f\v"), lead.size()));
        if (lead.starts_with('#') || matches(TASK_LINE, line)) continue;
        std::vector<uint64_t> ids = citation_numbers(line);
        // Sorted and distinct, so "[S7] [S3] [S7]" yields 3, 7.
        if (ids.size() >= 2) {
          std::sort(ids.begin(), ids.end());
          ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        }
        // Citations go first, then one list marker: "- Plan approved [S3]" ends as "Plan approved"
        // once push_row trims it. If an expression fails, the text stays as it was.
        std::string text = SOURCE_MARKER->replace_all(line, "").value_or(std::string(line));
        text = LIST_MARKER->replace_first(text, "").value_or(text);
        push_row(heading, text, std::move(ids));
      }
    }
  }
  const bool general = json::member(tmpl, "id") == Value("general-summary");
  uint64_t duplicate_topic = 0, near_duplicate = 0, rejected = 0;
  std::vector<Value> points;
  if (general) {
    // Wording and protected facts form the key together, so rows that agree in compact_key() but
    // differ in their facts both stay. Of equal rows the first is kept.
    std::set<std::pair<std::string, std::set<std::string>>> seen;
    for (const auto& row : rows) {
      std::string title(uni::trim(strip_topic_label(row.label)));
      std::u32string t = uni::decode_utf8(title);
      while (!t.empty() && std::u32string_view(U".:\uFF1A\u3002").find(t.back()) != std::u32string_view::npos) t.pop_back();
      title = std::string(uni::trim(uni::encode_utf8(t)));
      // An unsuitable title is blanked while its row stays; a merge may still supply a title from
      // another point.
      if (uni::scalar_count(title) > 60 || title.find_first_of("\r\n") != std::string::npos || title.find("[S") != std::string::npos)
        title.clear();
      auto detail = complete_detail(row.text);
      // A fragment with no complete sentence, or a detail over 1000 characters, gives no point,
      // yet its row still counts in topic_count.
      if (!detail || uni::scalar_count(*detail) > 1000) continue;
      if (!seen.insert({compact_key(*detail), protected_facts(*detail)}).second) continue;
      points.push_back({{"detail", *detail}, {"kind", "conclusion"}, {"point", title}, {"source_ids", row.ids}});
    }
    // Merges at most one pair per pass and starts over, because the merged point has new sources
    // and perhaps a new text or title, and may now match a point it did not match before. Each
    // merge removes one point, so the loop ends.
    for (bool merged = true; merged;) {
      merged = false;
      for (size_t i = 0; i < points.size() && !merged; ++i) {
        for (size_t j = i + 1; j < points.size() && !merged; ++j) {
          Value& a = points[i];
          const Value& b = points[j];
          const std::string ka = compact_key(strip_topic_label(json::text_or_empty(a["point"]))), kb = compact_key(strip_topic_label(json::text_or_empty(b["point"])));
          const bool same_topic = !ka.empty() && ka == kb;
          const std::string da = json::text_or_empty(a["detail"]), db = json::text_or_empty(b["detail"]);
          bool candidate = same_topic || da == db;
          if (!candidate) {
            // Similar wording counts only when the points lie near each other in time, with at
            // most 300 between their spans: 100 to 200 and 480 to 500 qualify, 100 to 200 and 501
            // to 600 do not.
            auto sa = time_span(a, segments), sb = time_span(b, segments);
            candidate = sa && sb && sa->first <= sb->second + 300 && sb->first <= sa->second + 300 && texts_similar(da, db);
          }
          if (!candidate) continue;
          // Differing facts keep both points, even under one title, so that a merge cannot hide
          // the difference.
          if (protected_facts(da) != protected_facts(db)) {
            ++rejected;
            continue;
          }
          (same_topic ? duplicate_topic : near_duplicate) += 1;
          if (uni::trim(json::text_or_empty(a["point"])).empty() && !uni::trim(json::text_or_empty(b["point"])).empty()) a["point"] = b["point"];
          // Similar texts count as one statement: the wording with more sources is kept, and on a
          // tie the longer one in bytes. Otherwise the two are joined so that neither is lost.
          if (texts_similar(da, db)) {
            const size_t na = a["source_ids"].size(), nb = b["source_ids"].size();
            if (nb > na || (nb == na && db.size() > da.size())) a["detail"] = db;
          } else {
            a["detail"] = da + " " + db;
          }
          // The set gives the union in ascending order: 3, 7 and 7, 9 become 3, 7, 9. This has to
          // follow the choice of wording, which compares the two original counts.
          std::set<uint64_t> ids;
          for (const Value* v : std::initializer_list<const Value*>{&a["source_ids"], &b.at("source_ids")})
            for (const auto& e : *v) ids.insert(e.get<uint64_t>());
          a["source_ids"] = std::vector<uint64_t>(ids.begin(), ids.end());
          // Invalidates b, so whatever is needed from it must be copied before this; setting
          // merged then leaves both loops.
          points.erase(points.begin() + static_cast<std::ptrdiff_t>(j));
          merged = true;
        }
      }
    }
    // Waits for the merging, which compares titles and could miss a shared topic if they had been
    // changed first.
    disambiguate_point_titles(points);
  }
  Value metrics = {{"topic_count", rows.size()}, {"decision_count", nullptr}, {"action_count", action_count}};
  if (segments.is_array()) {
    std::set<std::string> speakers;
    // One segment without numeric times, with a negative start or with a start after its end
    // withholds the duration, while the loop goes on to collect speakers.
    bool timed = !segments.empty();
    double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
    for (const auto& s : segments) {
      if (const Value& sp = json::member(s, "speaker"); sp.is_string() && !uni::trim(sp.get<std::string>()).empty())
        speakers.insert(std::string(uni::trim(sp.get<std::string>())));
      const Value& st = json::member(s, "start");
      const Value& en = json::member(s, "end");
      if (!st.is_number() || !en.is_number()) {
        timed = false;
        continue;
      }
      const double a = st.get<double>(), b = en.get<double>();
      if (!std::isfinite(a) || a < 0 || !std::isfinite(b) || a > b) timed = false;
      lo = std::min(lo, a);
      hi = std::max(hi, b);
    }
    if (!speakers.empty()) metrics["speaker_count"] = speakers.size();
    // From the earliest start to the latest end, gaps included: 5 to 20 and 30 to 42 give 37.
    if (timed) metrics["duration_seconds"] = hi - lo;
  }
  const size_t card_count = cards.size();
  uint64_t untitled = 0;
  for (const auto& p : points) untitled += uni::trim(json::text_or_empty(json::member(p, "point"))).empty();
  for (const auto& c : cards) untitled += uni::trim(json::text_or_empty(json::member(c, "title"))).empty();
  Value structure = {{"cards", std::move(cards)},   {"key_points", points},
                     {"method", "code"},            {"metrics", metrics},
                     {"overview_points", Value::array()}, {"prompt_version", "summary-structure-v3.5"},
                     {"version", 3}};
  // Other templates skip this test and are returned with an empty key_points list, since points
  // are built for the general one alone.
  if (general && !structure_covers_sections(sections, structure)) {
    // For the journal only: counts non-blank statements or lines, whether or not they cite a known
    // segment.
    uint64_t content = 0;
    if (sections.is_array()) {
      for (const auto& section : sections) {
        if (item_mode_template) {
          if (const Value& items = json::member(section, "items"); items.is_array())
            for (const auto& item : items) {
              const std::string category = json::text_or_empty(json::member(item, "category"));
              content += category != "withdrawn" && category != "optional" && !uni::trim(json::text_or_empty(json::member(item, "statement"))).empty();
            }
          continue;
        }
        const std::string markdown = json::text_or_empty(json::member(section, "markdown"));
        for (std::string_view line : split_lines(markdown)) {
          std::string_view lead = line;
          lead.remove_prefix(std::min(lead.find_first_not_of(" \t\r\n\f\v"), lead.size()));
          if (lead.starts_with('#') || matches(TASK_LINE, line)) continue;
          std::string text = SOURCE_MARKER->replace_all(line, "").value_or(std::string(line));
          text = LIST_MARKER->replace_first(text, "").value_or(text);
          content += !uni::trim(text).empty();
        }
      }
    }
    Value fields = chain_log_fields(document);
    fields["stage"] = "structure";
    fields["reason_code"] = "summary_projection_incomplete";
    fields["count"] = content;
    runtime_journal::record("chain", "stage_detail", std::move(fields));
    TRY(status("Summary structure ready"));
    // A cancel that arrives while the status sink runs still becomes an error here, after the
    // journal entry is written.
    TRY(check_cancelled(cancel));
    // A null value is a success without a structure, not an error, so the caller has to test for
    // it.
    return Value();
  }
  Value ready = chain_log_fields(document);
  ready["summary_id"] = json::member(document, "id");
  ready["structure_version"] = 3;
  ready["structure_method"] = "code";
  ready["overview_present"] = card_count > 0;
  ready["overview_point_count"] = 0;
  ready["card_count"] = card_count;
  ready["key_point_count"] = points.size();
  ready["untitled_point_count"] = untitled;
  ready["topic_count"] = rows.size();
  ready["decision_count"] = nullptr;
  ready["action_count"] = action_count;
  ready["body_section_count"] = sections.is_array() ? sections.size() : 0;
  ready["structure_fallback"] = nullptr;
  ready["raw_card_count"] = nullptr;
  ready["raw_key_point_count"] = nullptr;
  ready["duplicate_topic_count"] = duplicate_topic;
  ready["near_duplicate_row_count"] = near_duplicate;
  ready["overview_overlap_count"] = 0;
  ready["protected_merge_rejected_count"] = rejected;
  runtime_journal::record("summary", "structure_ready", std::move(ready));
  TRY(status("Summary structure ready"));
  TRY(check_cancelled(cancel));
  return structure;
}

}  // namespace summary_generation

/*
 * Applies a user's change of title or Markdown to a stored summary and keeps the data bound to the
 * old text in step with it. update_summary loads the payload, compares revisions, checks the
 * request, then takes one of two paths for new text. A change of task boxes alone leaves visuals
 * and structure untouched and renews the suggestions' digest; any other change runs
 * reconcile_edited_visuals and mark_structure_stale. Reconciling needs the old Markdown still in
 * the document, because it searches the new text for the old paragraphs. The payload is written
 * once, and the memo's summaries are then reloaded.
 */
#include "summaries/summary_edits.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/digest.h"
#include "core/journal.h"
#include "core/time.h"
#include "core/unicode.h"
#include "summaries/citation_matching.h"
#include "summaries/markdown_sections.h"
#include "summaries/reading_view.h"
#include "summaries/summary_store.h"
#include "summary_generation/summary_orderings.h"

namespace summaries {

namespace {

using core::json::as_string;
using core::json::as_unsigned;
using core::json::member;
using core::json::strict_equal;
using core::json::Value;

// The result has one more entry than the text has newlines: "a\n" gives "a" and an empty line, and
// empty text gives one empty line. Decoding to code points lets a tick such as U+2713, three bytes
// in UTF-8, take one position just like a space.
std::vector<std::u32string> split_lines(std::string_view text) {
  std::vector<std::u32string> lines;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(core::unicode::decode_utf8(text.substr(start)));
      return lines;
    }
    lines.push_back(core::unicode::decode_utf8(text.substr(start, nl - start)));
    start = nl + 1;
  }
}

bool is_check_mark(char32_t c) { return c == U' ' || c == U'x' || c == U'X' || c == U'\u2713' || c == U'\u2714'; }

bool is_list_marker(std::u32string_view before) {
  // Non-ASCII has to be refused before the narrowing to char below, which would keep only the low
  // byte: U+012D would turn into '-' and pass for a bullet.
  for (char32_t c : before)
    if (c > 0x7F) return false;
  std::string ascii(before.begin(), before.end());
  const std::string_view t = core::unicode::trim(ascii);
  if (t == "-" || t == "*" || t == "+") return true;
  // Ordered markers are one or more digits closed by '.' or ')': "12." passes, "." fails on length
  // and "1a)" on the letter.
  if (t.size() < 2 || (t.back() != '.' && t.back() != ')')) return false;
  for (size_t i = 0; i + 1 < t.size(); ++i)
    if (t[i] < '0' || t[i] > '9') return false;
  return true;
}

// Allows one differing code point per line, and only between brackets right after a list marker.
// For "- [ ] Call" against "- [x] Call" the difference is at k = 3, a[2] and a[4] are the
// brackets, and the prefix "- " passes is_list_marker. Testing the prefix of one line is enough,
// since both lines are equal outside k.
bool is_toggled_line(const std::u32string& a, const std::u32string& b) {
  if (a == b) return true;
  if (a.size() != b.size()) return false;
  size_t k = std::u32string::npos;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    if (k != std::u32string::npos) return false;
    k = i;
  }
  // k is set by now, as equal lines returned at the top. Both bounds must hold before a[k - 1] and
  // a[k + 1] are read.
  if (k == 0 || k + 1 >= a.size()) return false;
  if (a[k - 1] != U'[' || a[k + 1] != U']') return false;
  if (!is_check_mark(a[k]) || !is_check_mark(b[k])) return false;
  return is_list_marker(std::u32string_view(a).substr(0, k - 1));
}

void journal_stage(const Value& document, uint64_t revision, std::string_view stage, std::string_view reason,
                   uint64_t count, std::string_view outcome) {
  Value fields{{"revision", revision}, {"stage", stage}, {"reason_code", reason}, {"count", count},
               {"outcome", outcome}};
  if (auto memo_id = as_string(member(document, "memo_id"))) fields["memo_id"] = *memo_id;
  if (auto id = as_string(member(document, "id"))) fields["document_id"] = *id;
  runtime_journal::record("chain", "stage_detail", std::move(fields));
}

using Located = std::optional<std::pair<const Value*, ParagraphLocation>>;

// The one paragraph of the reading view that passes the test, when its text stands unchanged in
// one "## " section of the new text.
template <class Test>
Located locate_one(const Value& paragraphs, std::string_view text, Test&& test) {
  if (!paragraphs.is_array()) return std::nullopt;
  const Value* found = nullptr;
  for (const Value& p : paragraphs) {
    if (!test(p)) continue;
    // A second match makes the target ambiguous, so the entry counts as not found instead of being
    // tied to whichever paragraph comes first.
    if (found) return std::nullopt;
    found = &p;
  }
  if (!found) return std::nullopt;
  auto original = as_string(member(*found, "original"));
  if (!original) return std::nullopt;
  auto where = locate_covered_paragraph(text, *original);
  if (!where) return std::nullopt;
  return std::pair{found, std::move(*where)};
}

bool cites_known_segments(const Value& ids, const std::set<uint64_t>& segments) {
  // The empty list is refused explicitly, because all_of returns true for it and an item without
  // citations would pass.
  if (!ids.is_array() || ids.empty()) return false;
  return std::all_of(ids.begin(), ids.end(), [&](const Value& id) {
    auto n = as_unsigned(id);
    return n && segments.contains(*n);
  });
}

// A card item or table row item: the paragraph showing the same label, text and citations.
Located find_matching_paragraph(const Value& item, const Value& paragraphs, std::string_view text,
                                const std::set<uint64_t>& segments) {
  const Value& ids = member(item, "source_ids");
  if (!cites_known_segments(ids, segments)) return std::nullopt;
  const std::string shown = point_display_text(item);
  return locate_one(paragraphs, text, [&](const Value& p) {
    const Value& candidate = member(p, "item");
    const Value& candidate_ids = member(candidate, "source_ids");
    return strict_equal(member(candidate, "label"), member(item, "label")) && candidate_ids.is_array() &&
           candidate_ids.size() == ids.size() && row_matches_point(shown, "items", item, item, p);
  });
}

// A graph node (by its label and detail) or timeline entry (by its text) within the aid's citations.
Located find_matching_entry(const Value& entry, bool graph, const Value& visual, const Value& paragraphs,
                            std::string_view text) {
  std::optional<std::string> shown;
  if (auto s = as_string(member(entry, graph ? "detail" : "text"))) shown = std::string(*s);
  return locate_one(paragraphs, text, [&](const Value& p) {
    return row_matches_point(shown, graph ? "nodes" : "items", entry, visual, p);
  });
}

// An aid survives a text edit only with what it shows still found, whole and in one section, in
// the new text; the rest is dropped and counted.
void reconcile_edited_visuals(Value& document, std::string_view text, uint64_t next_revision) {
  // The document still holds the old Markdown here, so these are the old paragraphs, while text is
  // the new Markdown they are searched in.
  const Value view = build_reading_view(document);
  const Value& paragraphs = member(view, "paragraphs");
  std::set<uint64_t> segments;
  if (const Value& list = member(document, "source_segments"); list.is_array())
    for (const Value& s : list)
      if (auto id = as_unsigned(member(s, "id"))) segments.insert(*id);
  const Value& sections = member(member(document, "provenance"), "document_sections");

  uint64_t retained = 0, omitted = 0;
  Value kept = Value::array();
  Value visuals = member(view, "visuals");
  if (!visuals.is_array()) visuals = Value::array();
  for (Value& visual : visuals) {
    if (!visual.is_object()) continue;
    if (auto note = as_string(member(visual, "note")); note && !core::unicode::is_blank(*note)) {
      ++omitted;
      continue;
    }
    // binding_section_index wins over section_index when present, since section_index is moved to
    // the new position further down. The number is an index into the provenance sections, which
    // this function leaves unchanged, so the original heading can still be looked up after an
    // edit.
    auto binding = as_unsigned(member(visual, "binding_section_index"));
    if (!binding) binding = as_unsigned(member(visual, "section_index"));
    std::optional<std::string> bound_heading;
    if (binding && sections.is_array() && *binding < sections.size())
      if (auto h = as_string(member(sections[*binding], "heading"))) bound_heading = std::string(*h);

    const std::string kind = core::json::member_text(visual, "kind");
    std::vector<ParagraphLocation> locations;
    Value pool = Value::array();
    bool lost = false, dropped = false;
    auto take = [&](const Located& m, bool pooled) {
      locations.push_back(m->second);
      if (pooled)
        for (const Value& id : member(member(*m->first, "item"), "source_ids")) pool.push_back(id);
    };
    if (kind == "cards") {
      const Value& items = member(visual, "items");
      Value cards = Value::array();
      if (items.is_array())
        for (const Value& item : items) {
          // Cards are judged one by one: with three cards and one lost, omitted grows by 1 and the
          // visual goes on with two. A kept card is rebuilt from the item of its matching
          // paragraph.
          Located m = find_matching_paragraph(item, paragraphs, text, segments);
          if (!m) {
            ++omitted;
            lost = true;
            continue;
          }
          const Value& shown = member(*m->first, "item");
          cards.push_back(Value{{"label", member(shown, "label")},
                                {"text", point_display_text(shown)},
                                {"source_ids", member(shown, "source_ids")}});
          take(m, true);
        }
      dropped = cards.empty();
      if (!dropped) visual["items"] = std::move(cards);
    } else if (kind == "table") {
      const Value& rows = member(visual, "rows");
      const Value& row_items = member(visual, "row_items");
      Value kept_rows = Value::array(), kept_items = Value::array();
      if (rows.is_array())
        for (size_t r = 0; r < rows.size(); ++r) {
          Located m;
          // Row r is matched through row_items[r], so a row without such an item counts as lost.
          // The kept rows and items are filled together to stay aligned by index.
          if (row_items.is_array() && r < row_items.size())
            m = find_matching_paragraph(row_items[r], paragraphs, text, segments);
          if (!m) {
            ++omitted;
            lost = true;
            continue;
          }
          kept_rows.push_back(rows[r]);
          kept_items.push_back(member(*m->first, "item"));
          take(m, true);
        }
      dropped = kept_rows.empty();
      if (!dropped) {
        visual["rows"] = std::move(kept_rows);
        visual["row_items"] = std::move(kept_items);
      }
    } else if (kind == "graph" || kind == "timeline") {
      const bool graph = kind == "graph";
      const Value& entries = member(visual, graph ? "nodes" : "items");
      const uint64_t n = entries.is_array() ? entries.size() : 0;
      // Graphs and timelines are all or nothing: one entry without a match, or one flagged
      // source_excerpt, drops the aid. Requiring n > 0 also ensures that a kept aid has at least
      // one location.
      bool whole = n > 0 && cites_known_segments(member(visual, "source_ids"), segments) &&
                   std::none_of(entries.begin(), entries.end(),
                                [](const Value& e) { return core::json::is_true(member(e, "source_excerpt")); });
      for (size_t i = 0; whole && i < n; ++i) {
        Located m = find_matching_entry(entries[i], graph, visual, paragraphs, text);
        if (m) take(m, false);
        whole = m.has_value();
      }
      if (!whole) {
        // Entries that did match are counted as omitted too. An aid with no entries still counts
        // as 1, so the status cannot read "ready" after it was dropped.
        omitted += std::max<uint64_t>(n, 1);
        dropped = true;
      }
    } else {
      ++omitted;
      dropped = true;
    }
    if (dropped) continue;
    // What survives must share one location, or there is no single section to bind the aid to. If
    // one of three cards was lost and the other two stand in different sections, omitted gets 1
    // above and 2 here, and retained gets nothing.
    if (std::any_of(locations.begin(), locations.end(), [&](const auto& l) { return l != locations.front(); })) {
      omitted += locations.size();
      continue;
    }
    retained += locations.size();

    const ParagraphLocation& where = locations.front();
    visual["binding_section_index"] = binding ? Value(*binding) : Value(nullptr);
    visual["section_index"] = where.index;
    // A title that merely repeated the bound heading follows the paragraph to its present heading,
    // as does a missing title with no heading bound. Another title is kept, unless entries were
    // lost: it may then promise more than is left, so it is emptied.
    const Value& title = member(visual, "title");
    if ((title.is_string() && bound_heading && title.get_ref<const std::string&>() == *bound_heading) ||
        (!title.is_string() && !bound_heading))
      visual["title"] = where.heading;
    else if (lost)
      visual["title"] = "";
    // Cards and tables fill the pool, so their citations shrink to what the surviving entries
    // cite; graphs and timelines leave it empty and keep their own source_ids. Sorting comes first
    // because std::unique removes only neighbours: 5, 2, 5 becomes 2, 5, 5 and then 2, 5.
    if (!pool.empty()) {
      std::vector<Value> ids(pool.begin(), pool.end());
      summary_generation::sort_segment_numbers(ids);
      ids.erase(std::unique(ids.begin(), ids.end(), [](const Value& a, const Value& b) { return strict_equal(a, b); }),
                ids.end());
      visual["source_ids"] = Value(std::move(ids));
    }
    kept.push_back(std::move(visual));
  }

  if (auto p = document.find("presentation"); p != document.end() && p->is_object()) {
    // Has to be read before kept is moved away in the next line, since both stale and status
    // depend on it.
    const bool none = kept.empty();
    (*p)["visuals"] = std::move(kept);
    (*p)["stale"] = none;
    (*p)["status"] = none ? "stale" : omitted == 0 ? "ready" : "partial";
    (*p)["edit_reconciliation"] = Value{{"method", "exact-current-paragraph-and-original-binding"},
                                        {"omitted_items", omitted},
                                        {"retained_items", retained},
                                        {"version", 1}};
  }
  journal_stage(document, next_revision, "projection", "summary_edit_reconciled", retained,
                omitted == 0 ? "complete" : "partial");
}

}  // namespace

// Identical texts pass as well, so saving unchanged Markdown leaves the visuals alone. Several
// boxes may change in one edit, but an added or removed line, even a trailing newline, fails on
// the count.
bool is_checkbox_toggle_edit(std::string_view stored, std::string_view edited) {
  const auto a = split_lines(stored), b = split_lines(edited);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!is_toggled_line(a[i], b[i])) return false;
  return true;
}

bool mark_structure_stale(Value& document) {
  auto found = document.is_object() ? document.find("structure") : document.end();
  if (found == document.end() || !found->is_object()) return false;
  Value& structure = *found;
  auto version = as_unsigned(member(structure, "version"));
  if (!version || *version < 1 || *version > 3) return false;
  structure["stale"] = true;
  structure["stale_reason"] = "markdown_edited";
  return true;
}

core::Status update_summary(storage::Connection& conn, Value& memo, std::string_view summary_id,
                            const Value& request) {
  auto memo_id = as_string(member(memo, "id"));
  if (!memo_id) return core::fail(std::string(kRecordingIdRequired));
  Value document = TRY(load_summary(conn, *memo_id, summary_id));
  if (!document.is_object()) return core::fail(std::string(kSummaryNotFound));

  const uint64_t revision = as_unsigned(member(document, "revision")).value_or(1);
  // A request without a usable expected_revision gives an empty optional, which never equals
  // revision and so ends in the conflict error.
  if (as_unsigned(member(request, "expected_revision")) != revision) return core::fail(std::string(kRevisionConflict));
  const uint64_t next = revision + 1;

  std::optional<std::string> title;
  // The key's presence decides: a null title is an error, a missing one leaves the title alone.
  // Length is counted in code points after trimming, so 200 two-byte letters pass, whereas the
  // Markdown limit below is in bytes.
  if (request.contains("title")) {
    auto text = as_string(member(request, "title"));
    if (!text) return core::fail(std::string(kTitleLength));
    const std::string_view trimmed = core::unicode::trim(*text);
    const size_t chars = core::unicode::scalar_count(trimmed);
    if (chars < 1 || chars > kMaxTitleChars) return core::fail(std::string(kTitleLength));
    title = std::string(trimmed);
  }
  std::optional<std::string> markdown;
  if (request.contains("markdown")) {
    auto text = as_string(member(request, "markdown"));
    if (!text || text->size() > kMaxEditedMarkdownBytes) return core::fail(std::string(kInvalidSummaryText));
    markdown = std::string(*text);
  }
  const Value& provenance = member(document, "provenance");
  // The user_edited key set further down needs an object to go into, so a value of another type is
  // replaced first.
  if (!provenance.is_null() && !provenance.is_object()) document["provenance"] = Value::object();

  if (title) document["title"] = *title;
  bool bound = false;
  {
    // Tells whether the suggestions belong to the text about to be replaced, so it must be worked
    // out before markdown is assigned. A title edit alone leaves it true, and the suggestions then
    // move to the new revision.
    const Value& digest = member(member(document, "suggestions"), "markdown_digest");
    bound = digest.is_string() && digest.get_ref<const std::string&>() == markdown_digest(document);
  }
  if (markdown) {
    auto stored = as_string(member(document, "markdown"));
    const std::string previous(stored ? *stored : std::string_view());
    if (is_checkbox_toggle_edit(previous, *markdown)) {
      if (bound && document["suggestions"].is_object()) {
        // Loading recomputes valid from this digest, so a ticked box would void the suggestions if
        // the digest of the old text stayed.
        document["suggestions"]["markdown_digest"] = core::sha256_hex(*markdown);
        document["suggestions"]["valid"] = true;
      }
    } else {
      reconcile_edited_visuals(document, *markdown, next);
      if (mark_structure_stale(document)) {
        const Value& key_points = member(document["structure"], "key_points");
        journal_stage(document, next, "structure", "summary_structure_stale",
                      key_points.is_array() ? key_points.size() : 0, "partial");
      }
      // The suggestions keep their old digest and revision; a digest that no longer fits the text
      // makes the next load set valid to false.
      bound = false;
    }
    document["markdown"] = *markdown;
  }
  // The revision rises even for a title change or a ticked box, so a valid mind map made for the
  // previous revision loads as stale afterwards.
  document["revision"] = next;
  if (bound && document["suggestions"].is_object()) document["suggestions"]["summary_revision"] = next;
  document["edited"] = true;
  document["provenance"]["user_edited"] = true;
  document["updated_at"] = core::now_rfc3339();
  TRY(update_summary_payload(conn, document));
  return load_summary_state(conn, memo);
}

}  // namespace summaries

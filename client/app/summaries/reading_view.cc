/*
 * Builds the view from which a summary is shown as paragraphs and visuals, without changing the
 * stored document. Step graphs are rebuilt first, because the coverage test relies on the marks
 * this leaves on them. Each section item is then tied to its exact block in the Markdown and
 * checked against the visuals bound to its section, which may write item data into cards and
 * tables on the way. Other graphs are rebuilt last, and one visual is picked as the overview. The
 * rebuilds are all-or-nothing: one node that fails a check leaves its graph as it was.
 */
#include "summaries/reading_view.h"

#include <algorithm>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <vector>

#include "core/unicode.h"
#include "summaries/document_model.h"
#include "summaries/markdown_sections.h"

namespace summaries {

namespace {

using core::json::as_string;
using core::json::as_unsigned;
using core::json::member;
using core::json::strict_equal;
using core::json::Value;

bool holds(const Value& array, const Value& v) {
  if (!array.is_array()) return false;
  for (const Value& e : array)
    if (strict_equal(e, v)) return true;
  return false;
}
// An empty id list is held by any array, so callers that need a real citation test for emptiness
// themselves.
bool holds_all(const Value& array, const Value& ids) {
  if (!array.is_array() || !ids.is_array()) return false;
  for (const Value& id : ids)
    if (!holds(array, id)) return false;
  return true;
}

// The display text of an item whose statement and qualifications are strings (s may be empty).
std::optional<std::string> display_text(const Value& item, std::string* s_out = nullptr, std::string* q_out = nullptr) {
  // Both fields must be strings, even if empty. The out parameters are written only on success and
  // receive the trimmed parts: "Mix" and "slowly" are shown joined by a spaced dash, while empty
  // qualifications leave just "Mix".
  auto statement = as_string(member(item, "statement"));
  auto qualifications = as_string(member(item, "qualifications"));
  if (!statement || !qualifications) return std::nullopt;
  const std::string s(core::unicode::trim(*statement)), q(core::unicode::trim(*qualifications));
  if (s_out) *s_out = s;
  if (q_out) *q_out = q;
  return q.empty() ? s : fmt::format("{} \u2014 {}", s, q);
}

// Gives at least one block, empty for empty text. The views point into the argument, which must
// outlive them.
std::vector<std::string_view> split_blocks(std::string_view text) {
  std::vector<std::string_view> out;
  size_t at = 0;
  for (;;) {
    size_t next = text.find("\n\n", at);
    if (next == std::string_view::npos) {
      out.push_back(text.substr(at));
      return out;
    }
    out.push_back(text.substr(at, next - at));
    at = next + 2;
  }
}

// "[S<n>]" markers separated by white space, or nothing; none when the text is anything else.
std::optional<std::vector<uint64_t>> marker_run(std::string_view text) {
  // An empty list means there were no markers, which differs from no value, meaning other text was
  // found.
  std::vector<uint64_t> out;
  size_t i = 0;
  auto skip_ws = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                               text[i] == '\f' || text[i] == '\v'))
      ++i;
  };
  skip_ws();
  while (i < text.size()) {
    if (text.substr(i, 2) != "[S") return std::nullopt;
    i += 2;
    if (i < text.size() && text[i] == '+') ++i;
    size_t start = i;
    uint64_t n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      const uint64_t d = static_cast<uint64_t>(text[i] - '0');
      // Tested before multiplying so the number cannot wrap: with n at 1844674407370955161, a next
      // digit of 5 reaches exactly the 64-bit maximum and passes, while 6 is refused.
      if (n > (UINT64_MAX - d) / 10) return std::nullopt;
      n = n * 10 + d;
      ++i;
    }
    if (i == start || i >= text.size() || text[i] != ']') return std::nullopt;
    ++i;
    out.push_back(n);
    skip_ws();
  }
  return out;
}

std::optional<uint64_t> visual_binding(const Value& visual) {
  // The explicit binding wins; the plain section index is only a fallback.
  if (auto b = as_unsigned(member(visual, "binding_section_index"))) return b;
  return as_unsigned(member(visual, "section_index"));
}
bool bound_to(const Value& visual, const Value& section) {
  const auto binding = visual_binding(visual);
  const auto index = as_unsigned(member(section, "index"));
  // Compares with the section's own index field, not its place in the array. A section without an
  // index takes only visuals that have no binding either.
  if (index) return binding == index;
  return !binding;
}

// A value that is not a string is read as empty text, which matches no step label.
std::optional<int> step_of_text(const Value& v) { return parse_step_label(as_string(v).value_or("")); }

// Step graphs rebuilt from the step items of their section.
void rebuild_step_graph(const Value& document, const Value& sections, Value& visual) {
  // The note must be present and empty; a missing note stops the rebuild just as a filled one
  // does.
  if (as_string(member(visual, "kind")) != "graph" ||
      as_string(member(visual, "data_origin")) != "model-bound-complete-step-items" ||
      as_string(member(visual, "note")) != "")
    return;
  if (!sections.is_array()) return;
  const Value& section = section_for_visual(sections, visual);
  const Value& items = member(section, "items");
  const Value& segments = member(document, "source_segments");
  const Value& nodes = member(visual, "nodes");
  if (section.is_null() || !items.is_array() || !segments.is_array() || !nodes.is_array() ||
      !member(visual, "source_ids").is_array())
    return;
  // Works on copies and writes to the visual only after the loop, so each return inside it leaves
  // the graph untouched.
  Value visual_ids = member(visual, "source_ids");
  Value rebuilt = Value::array();
  std::vector<int> seen_steps;
  for (const Value& node : nodes) {
    if (member(node, "source_excerpt") == true) return;
    auto bi = as_unsigned(member(node, "body_item_index"));
    if (!bi || *bi >= items.size()) return;
    const Value& item = items[*bi];
    if (!member(item, "label").is_string()) return;
    auto n = step_of_text(member(item, "label"));
    // Two nodes for the same step number would both claim the same items, so a repeat abandons the
    // rebuild.
    if (!n || std::find(seen_steps.begin(), seen_steps.end(), *n) != seen_steps.end()) return;
    seen_steps.push_back(*n);
    auto statement = item_statement_text(item);
    // Confirms that the node still shows the item it points at, both label and statement, before
    // its detail is replaced.
    if (!strict_equal(member(node, "text"), member(item, "label")) || !statement ||
        as_string(member(node, "detail")) != *statement)
      return;
    // The segments of step n: from the one segment labelled n up to the next labelled segment.
    std::optional<size_t> first;
    size_t labelled = 0;
    for (size_t i = 0; i < segments.size(); ++i)
      if (step_of_text(member(segments[i], "text")) == n) {
        first = i;
        ++labelled;
      }
    // With no labelled segment, or with two, the extent of the step in the source is unclear. The
    // check also makes it harmless that the loop keeps the last match.
    if (labelled != 1) return;
    Value step_ids = Value::array();
    for (size_t i = *first; i < segments.size(); ++i) {
      // With segments reading "Step 1: mix", "until smooth", "Step 2: bake", step 1 gets the ids
      // of the first two. The last labelled step runs to the end of the segments.
      if (i > *first && step_of_text(member(segments[i], "text"))) break;
      step_ids.push_back(member(segments[i], "id"));
    }
    if (!member(node, "source_ids").is_array()) return;
    Value node_ids = member(node, "source_ids");
    std::vector<std::string> details;
    Value positions = Value::array();
    for (size_t p = 0; p < items.size(); ++p) {
      const Value& other = items[p];
      // Several items may carry the same step number, and all of them are gathered in item order,
      // the node's own among them.
      if (!member(other, "label").is_string() || step_of_text(member(other, "label")) != n) continue;
      const Value& ids = member(other, "source_ids");
      // An item that cites nothing, or a segment outside the range of its step, makes the grouping
      // unreliable and stops the rebuild.
      if (!ids.is_array() || ids.empty() || !holds_all(step_ids, ids)) return;
      auto text = item_statement_text(other);
      if (!text) return;
      details.push_back(*text);
      positions.push_back(p);
      for (const Value& id : ids) {
        // Ids already present keep their place and new ones go to the end, so neither list gains a
        // duplicate.
        if (!holds(node_ids, id)) node_ids.push_back(id);
        if (!holds(visual_ids, id)) visual_ids.push_back(id);
      }
    }
    Value copy = node;
    std::string detail;
    for (size_t i = 0; i < details.size(); ++i) detail += (i ? "\n\n" : "") + details[i];
    copy["detail"] = detail;
    // The positions let covers() recognise each gathered item, although the joined detail may
    // equal none of their texts.
    copy["body_item_indexes"] = positions;
    copy["source_ids"] = node_ids;
    rebuilt.push_back(std::move(copy));
  }
  visual["nodes"] = std::move(rebuilt);
  visual["source_ids"] = std::move(visual_ids);
  visual["layout_origin"] = "app";
  visual["reading_projection"] = "complete-summary-step-items";
  // This value is what covers() and rebuild_item_graph() test for: the first then accepts matches
  // by position, the second skips the graph.
  visual["composition"] = "explicit-ordinal-source-bound-items-v1";
}

// Other graphs whose nodes or note show their section's items are rebuilt from those items.
void rebuild_item_graph(const Value& sections, Value& visual) {
  if (as_string(member(visual, "kind")) != "graph" ||
      as_string(member(visual, "composition")) == "explicit-ordinal-source-bound-items-v1")
    return;
  if (!sections.is_array()) return;
  auto position = as_unsigned(member(visual, "binding_section_index"));
  if (!position) position = as_unsigned(member(visual, "section_index"));
  // Here the binding is used as a position in the sections array, unlike in bound_to(), which
  // compares index fields.
  if (!position || *position >= sections.size()) return;
  const Value& items = member(sections[*position], "items");
  const Value& nodes = member(visual, "nodes");
  const Value& visual_ids = member(visual, "source_ids");
  if (!nodes.is_array() || nodes.empty() || !items.is_array()) return;
  Value rebuilt = Value::array();
  std::vector<uint64_t> seen;
  std::vector<std::string> lines;
  bool same_as_before = true;
  for (const Value& node : nodes) {
    auto bi = as_unsigned(member(node, "body_item_index"));
    // Each node must point at a different existing item, since the note is compared below with one
    // line per node.
    if (!bi || std::find(seen.begin(), seen.end(), *bi) != seen.end() || *bi >= items.size()) return;
    seen.push_back(*bi);
    const Value& item = items[*bi];
    const Value& ids = member(item, "source_ids");
    if (!ids.is_array() || ids.empty() || !holds_all(visual_ids, ids)) return;
    auto label = as_string(member(item, "label"));
    auto d = display_text(item);
    if (!label || !d) return;
    // A node marked as a source excerpt is taken over only if its detail already reads exactly
    // like the item.
    if (member(node, "source_excerpt") == true && as_string(member(node, "detail")) != *d) return;
    Value copy = node;
    copy["text"] = std::string(*label);
    copy["detail"] = *d;
    copy["source_excerpt"] = false;
    Value node_ids = member(node, "source_ids").is_array() ? member(node, "source_ids") : Value::array();
    for (const Value& id : ids)
      if (!holds(node_ids, id)) node_ids.push_back(id);
    copy["source_ids"] = std::move(node_ids);
    // Records whether the rebuild would alter what is displayed; added source ids do not count as
    // a difference.
    if (member(node, "source_excerpt") == true || !strict_equal(member(node, "text"), copy["text"]) ||
        !strict_equal(member(node, "detail"), copy["detail"]))
      same_as_before = false;
    lines.push_back(fmt::format("{}: {}", *label, *d));
    rebuilt.push_back(std::move(copy));
  }
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n\n" : "") + lines[i];
  auto note = as_string(member(visual, "note"));
  // Two cases qualify. Either the note spells out the items in node order, such as "Cost: low" and
  // "Time: short" with a blank line between, or the note is empty and the nodes already show the
  // items.
  const bool apply = (note && *note == joined) || (note && note->empty() && same_as_before);
  if (!apply) return;
  visual["nodes"] = std::move(rebuilt);
  // The nodes now carry what the note said, so keeping it would show the same text twice.
  visual["note"] = "";
  visual["reading_projection"] = "complete-summary-step-items";
}

// Besides answering, this writes to the visual: a matching card is replaced and a matching table
// row gains an entry in row_items. The text argument is the full display text, while item_object
// holds its parts, and p is the position of the item in its section.
bool covers(Value& visual, const Value& item_object, const std::string& label, const std::string& text, uint64_t p) {
  const std::string kind(as_string(member(visual, "kind")).value_or(""));
  const Value& ids = item_object["source_ids"];
  bool covered = false;
  if (kind == "timeline") {
    const Value& items = member(visual, "items");
    if (items.is_array())
      for (const Value& e : items) {
        // The label is not compared for a timeline, but an entry without a visible time does not
        // count as covering the item.
        auto time = as_string(member(e, "time"));
        if (as_string(member(e, "text")) == text && time && !core::unicode::is_blank(*time)) covered = true;
      }
  } else if (kind == "cards") {
    if (visual.contains("items") && visual["items"].is_array())
      for (Value& e : visual["items"])
        if (as_string(member(e, "label")) == label && as_string(member(e, "text")) == text) {
          // The whole card is replaced, so fields that the item object lacks are gone afterwards.
          e = item_object;
          covered = true;
        }
  } else if (kind == "table") {
    const Value& headers = member(visual, "headers");
    if (!headers.is_array() || headers.size() != 2 || !member(visual, "rows").is_array()) return false;
    // Copied because row_items is written into the same visual while the rows are being read.
    const Value rows = visual["rows"];
    for (size_t r = 0; r < rows.size(); ++r) {
      const Value& row = rows[r];
      if (!row.is_array() || row.size() < 2 || as_string(row[0]) != label || as_string(row[1]) != text) continue;
      if (!visual["row_items"].is_array()) visual["row_items"] = Value::array();
      // Entry r of row_items belongs to row r, and rows without an item hold null. A first match
      // in row 2 therefore gives two nulls followed by the entry.
      Value& row_items = visual["row_items"];
      while (row_items.size() < r + 1) row_items.push_back(nullptr);
      Value former = row_items[r];
      Value merged = former.is_object() ? former : Value::object();
      for (auto it = item_object.begin(); it != item_object.end(); ++it) merged[it.key()] = it.value();
      // Read from the former entry, because the field loop above has just overwritten the merged
      // ids with those of this item. The union keeps earlier citations when two items match one
      // row.
      Value merged_ids = member(former, "source_ids").is_array() ? member(former, "source_ids") : Value::array();
      for (const Value& id : ids)
        if (!holds(merged_ids, id)) merged_ids.push_back(id);
      merged["source_ids"] = std::move(merged_ids);
      row_items[r] = std::move(merged);
      covered = true;
    }
  } else if (kind == "graph") {
    const Value& nodes = member(visual, "nodes");
    const bool explicit_steps =
        as_string(member(visual, "composition")) == "explicit-ordinal-source-bound-items-v1";
    if (nodes.is_array())
      for (const Value& node : nodes) {
        // A source excerpt does not stand in for the item, and a node must cite all of the item's
        // segments.
        if (member(node, "source_excerpt") == true || !holds_all(member(node, "source_ids"), ids)) continue;
        // An ordinary node has to match by position, label and full text. A rebuilt step node is
        // accepted through its position list alone.
        const bool by_item = as_unsigned(member(node, "body_item_index")) == p &&
                             as_string(member(node, "text")) == label && as_string(member(node, "detail")) == text;
        const bool by_steps = explicit_steps && holds(member(node, "body_item_indexes"), Value(p));
        if (by_item || by_steps) covered = true;
      }
    // A graph may also cover an item through its note, when one blank-line block there reads
    // exactly "label: text".
    if (auto note = as_string(member(visual, "note")))
      for (std::string_view piece : split_blocks(*note))
        if (piece == fmt::format("{}: {}", label, text)) covered = true;
  }
  return covered;
}

}  // namespace

Value build_reading_view(const Value& document) {
  const Value& structure = member(document, "structure");
  // Structure versions 1 to 3 and stale presentations give an empty view, which has no
  // overview_index key at all. A missing version goes on to the full build.
  const auto version = as_unsigned(member(structure, "version"));
  const Value& presentation = member(document, "presentation");
  if ((version && *version >= 1 && *version <= 3) || member(presentation, "stale") == true)
    return Value{{"paragraphs", Value::array()}, {"version", 1}, {"visuals", Value::array()}};

  // A copy, so the rebuilds and the writes in covers() do not reach the document.
  Value visuals = member(presentation, "visuals").is_array() ? member(presentation, "visuals") : Value::array();
  const Value& provenance = member(document, "provenance");
  const Value& sections = member(provenance, "document_sections");
  for (Value& visual : visuals) rebuild_step_graph(document, sections, visual);

  Value paragraphs = Value::array();
  const std::string markdown(as_string(member(document, "markdown")).value_or(""));
  const std::string prompt_version(as_string(member(provenance, "prompt_version")).value_or(""));
  if (sections.is_array())
    for (const Value& section : sections) {
      const Value& items = member(section, "items");
      if (!items.is_array()) continue;
      const std::string section_md(as_string(member(section, "markdown")).value_or(""));
      for (size_t p = 0; p < items.size(); ++p) {
        const Value& item = items[p];
        auto label = as_string(member(item, "label"));
        const Value& ids = member(item, "source_ids");
        std::string s, q;
        auto t = display_text(item, &s, &q);
        // An item needs a label, a citation and a non-blank statement to become a paragraph; the
        // others are left out of the list without an error.
        if (!label || !t || !ids.is_array() || ids.empty() || s.empty()) continue;
        const std::string form = fmt::format("**{}**: {}", *label, *t);
        std::optional<std::string> block;
        for (std::string_view b : split_blocks(section_md)) {
          if (!b.starts_with(form)) continue;
          // What follows the expected text may only be markers, so a block that merely begins like
          // the item is passed over.
          auto markers = marker_run(b.substr(form.size()));
          if (!markers) continue;
          // Equal counts and membership both ways make the order irrelevant. For ids 3 and 5,
          // "[S5][S3]" matches, "[S3]" fails on the count and "[S3][S3]" fails because 5 is
          // absent.
          bool match = markers->size() == ids.size();
          for (uint64_t m : *markers) match = match && holds(ids, Value(m));
          for (const Value& id : ids) {
            auto n = as_unsigned(id);
            match = match && n && std::find(markers->begin(), markers->end(), *n) != markers->end();
          }
          if (match) {
            block = std::string(b);
            break;
          }
        }
        // The block comes from the section's own Markdown, so it must also occur exactly once in
        // the full document to be identified there.
        if (!block || !markdown_has_unique_block(markdown, *block)) continue;
        // Repeats are blanked: label "Storage", statement "Storage" and qualifications "keep dry"
        // give an empty lead and the text "keep dry".
        Value object{{"label", std::string(*label)},
                     {"lead", s == *label ? std::string() : s},
                     {"text", (q == s || q == *label) ? std::string() : q},
                     {"source_ids", ids}};
        bool covered = false;
        // The loop does not stop at the first match, so each visual bound to the section that
        // cites the item's segments gets its card or row updated.
        for (Value& visual : visuals)
          if (bound_to(visual, section) && holds_all(member(visual, "source_ids"), ids))
            covered |= covers(visual, object, std::string(*label), *t, p);
        // Applies only to uncovered items of the section with index 0 that have no qualifications,
        // under the listed prompt versions.
        if (!covered && as_unsigned(member(section, "index")) == 0u && member(section, "index").is_number_integer() &&
            q.empty() &&
            (prompt_version == "summary-document-v5.6" || prompt_version == "summary-document-v5.7" ||
             prompt_version == "summary-document-v5.8")) {
          object["omit_label"] = true;
          // Set again because the lead was blanked if it equalled the label; with the label
          // omitted as well, nothing would be left to show.
          object["lead"] = s;
          object["text"] = "";
        }
        paragraphs.push_back(Value{{"covered", covered}, {"item", std::move(object)}, {"original", *block}});
      }
    }

  // Follows the coverage loop, which reads the notes that a successful rebuild empties.
  for (Value& visual : visuals) rebuild_item_graph(sections, visual);

  Value overview = nullptr;
  // Starts at the rank of unknown kinds, and the comparison is strict, so such kinds are not
  // chosen and ties keep the earliest visual. For a timeline followed by two tables the result is
  // 1; with no known kind it stays null.
  int best = 3;
  for (size_t i = 0; i < visuals.size(); ++i) {
    const std::string kind(as_string(member(visuals[i], "kind")).value_or(""));
    const int rank = kind == "cards" ? 0 : kind == "table" ? 1 : (kind == "graph" || kind == "timeline") ? 2 : 3;
    if (rank < best) {
      best = rank;
      overview = i;
    }
  }
  return Value{{"overview_index", overview}, {"paragraphs", std::move(paragraphs)}, {"version", 1},
               {"visuals", std::move(visuals)}};
}

}  // namespace summaries

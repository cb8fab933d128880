/*
 * Turns one visual of a summary into Markdown: the title, a body chosen by the visual's kind, then
 * the citation markers of the visual itself. The renderers append to one shared string, so the
 * order of the calls is the order of the text. Markers found inside titles and labels are
 * stripped, and fresh ones are built from the source ids. Missing or mistyped members read as
 * empty, and an unknown kind leaves just the title and the markers.
 */
#include "summaries/visual_markdown.h"

#include <algorithm>
#include <fmt/format.h>
#include <vector>

#include "locale/catalogue.h"
#include "summaries/document_model.h"
#include "summaries/markdown_lines.h"

namespace summaries {

namespace {

using core::json::as_string;
using core::json::as_unsigned;
using core::json::member;
using core::json::Value;

std::string text_of(const Value& v, std::string_view key) { return std::string(as_string(member(v, key)).value_or("")); }
std::string stripped(const Value& v, std::string_view key) { return strip_citation_markers(text_of(v, key)); }

// A bare bar would end the table cell early, so "a|b" becomes "a\|b".
std::string bar_escaped(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '|') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Entries that are not unsigned numbers are skipped one by one, so a bad entry does not cost the
// others their markers: [3, "x", 5] gives 3 and 5.
std::vector<uint64_t> marker_ids(const Value& ids) {
  std::vector<uint64_t> out;
  if (!ids.is_array()) return out;
  for (const Value& id : ids)
    if (auto n = as_unsigned(id)) out.push_back(*n);
  return out;
}

// Each marker brings its own leading space because the result is appended straight to a text: ids
// 3 and 5 give " [S3] [S5]", and no ids give nothing.
std::string item_markers(const Value& ids) {
  std::string out;
  for (uint64_t id : marker_ids(ids)) out += fmt::format(" [S{}]", id);
  return out;
}

// Without spaces, since these markers stand on a line of their own: ids 3 and 5 give "[S3][S5]".
std::string visual_markers(const Value& ids) {
  std::string out;
  for (uint64_t id : marker_ids(ids)) out += fmt::format("[S{}]", id);
  return out;
}

void render_cards(const Value& visual, bool item_sources, std::string& out) {
  const Value& items = member(visual, "items");
  if (!items.is_array()) return;
  for (const Value& item : items) {
    const std::string markers = item_sources ? item_markers(member(item, "source_ids")) : std::string();
    // The presence of "lead", even an empty one, selects the paragraph form; other items become
    // one list line each.
    if (item.is_object() && item.contains("lead")) {
      std::vector<std::string> parts;
      for (const char* key : {"lead", "text"})
        if (auto s = as_string(member(item, key)); s && !s->empty()) parts.push_back(escape_markdown(*s));
      std::string block;
      // Only a boolean true hides the label. Otherwise the label is printed, alone if both lead
      // and text are empty.
      if (member(item, "omit_label") == true) {
        block = join(parts, "\n\n");
      } else {
        block = "**" + escape_markdown(text_of(item, "label")) + "**";
        if (!parts.empty()) block += "\n\n" + join(parts, "\n\n");
      }
      out += block + markers + "\n\n";
    } else {
      out += fmt::format("- **{}**: {}{}\n", stripped(item, "label"), stripped(item, "text"), markers);
    }
  }
}

void render_table(const Value& visual, bool item_sources, std::string& out) {
  const Value& headers = member(visual, "headers");
  // Without a heading row there is no Markdown table to attach rows to, so nothing is written.
  if (!headers.is_array() || headers.empty()) return;
  std::vector<std::string> cells;
  for (const Value& h : headers) cells.push_back(bar_escaped(strip_citation_markers(as_string(h).value_or(""))));
  out += "| " + join(cells, " | ") + " |\n";
  // One "---" per heading: three headings give "| --- | --- | --- |".
  out += "| " + join(std::vector<std::string>(cells.size(), "---"), " | ") + " |\n";
  const Value& rows = member(visual, "rows");
  if (!rows.is_array()) return;
  const Value& row_items = member(visual, "row_items");
  for (size_t i = 0; i < rows.size(); ++i) {
    // row_items runs parallel to rows by index and may be shorter; a row beyond its end keeps its
    // own cells and gets no markers.
    const Value* item = row_items.is_array() && i < row_items.size() ? &row_items[i] : nullptr;
    std::optional<std::string> note;
    if (item) {
      // A part that consists of markers alone is left out. The parts are collected unstripped,
      // since the cell loop below strips whichever text it ends up using.
      std::vector<std::string> parts;
      for (const char* key : {"lead", "text"})
        if (auto s = as_string(member(*item, key)); s && !strip_citation_markers(*s).empty())
          parts.emplace_back(*s);
      if (!parts.empty()) note = join(parts, "\n\n");
    }
    std::vector<std::string> row_cells;
    const Value& row = rows[i];
    if (row.is_array())
      for (size_t c = 0; c < row.size(); ++c) {
        // The note replaces the second cell; a row with a single cell has no place for it and
        // stays as it is.
        const std::string raw = c == 1 && note ? *note : std::string(as_string(row[c]).value_or(""));
        row_cells.push_back(bar_escaped(strip_citation_markers(raw)));
      }
    const std::string markers = item_sources && item ? item_markers(member(*item, "source_ids")) : std::string();
    // The markers go before the closing bar, so they belong to the last cell and do not open
    // another column.
    out += "| " + join(row_cells, " | ") + markers + " |\n";
  }
}

// The stripped text of the first node whose string id is `id`, else the id itself.
std::string graph_node_label(const Value& nodes, const Value& end) {
  const std::string id(as_string(end).value_or(""));
  for (const Value& node : nodes)
    if (as_string(member(node, "id")) == id) {
      // A matching node without a text still has to be named in the edge line, so its id is used.
      if (auto t = as_string(member(node, "text"))) return strip_citation_markers(*t);
      return id;
    }
  return id;
}

void render_graph(const Value& visual, std::string_view locale, bool item_sources, std::string& out) {
  // An empty array to refer to when nodes or edges are missing, so the loops below simply run zero
  // times. It is static because the references must outlast the expressions that choose it.
  static const Value kNoNodes = Value::array();
  const Value& nodes_member = member(visual, "nodes");
  const Value& nodes = nodes_member.is_array() ? nodes_member : kNoNodes;
  const Value& edges_member = member(visual, "edges");
  const Value& edges = edges_member.is_array() ? edges_member : kNoNodes;

  // The step form: nodes are numbered from 1 and each edge is printed beneath the node it starts
  // from, pointing to its target by number. An edge from the first node to the third appears under
  // step 1 as an arrow to 3.
  if (as_string(member(visual, "reading_projection")) == "complete-summary-step-items") {
    for (size_t n = 0; n < nodes.size(); ++n) {
      const Value& node = nodes[n];
      out += fmt::format("{}. **{}**: {}{}\n\n", n + 1, stripped(node, "text"), stripped(node, "detail"),
                         item_sources ? item_markers(member(node, "source_ids")) : std::string());
      for (const Value& edge : edges) {
        // Whole JSON values are compared, so numeric ids connect here too; the list form further
        // down matches string ids.
        if (member(edge, "from") != member(node, "id")) continue;
        // Stays empty when the edge leads to no listed node; the line is still written. With
        // duplicate ids the first node wins.
        std::string target;
        for (size_t t = 0; t < nodes.size(); ++t)
          if (member(nodes[t], "id") == member(edge, "to")) {
            target = std::to_string(t + 1);
            break;
          }
        const std::string label = stripped(edge, "label");
        const bool has_label = as_string(member(edge, "label")).value_or("").size() > 0;
        const std::string relation =
            has_label ? fmt::format("{}: {}", stripped(edge, "relation"), label) : stripped(edge, "relation");
        out += fmt::format("   \u2192 {} ({})\n\n", target, relation);
      }
    }
    return;
  }

  // Collects the ids at both ends of the edges, so that nodes touched by no edge can be listed as
  // standalone afterwards instead of vanishing.
  std::vector<std::string> ends;
  for (const Value& edge : edges) {
    for (const char* key : {"from", "to"})
      if (auto s = as_string(member(edge, key))) ends.emplace_back(*s);
    const std::string label = stripped(edge, "label");
    const std::string relation =
        label.empty() ? text_of(edge, "relation") : fmt::format("{}: {}", text_of(edge, "relation"), label);
    out += fmt::format("- {} \u2192 {} ({})\n", graph_node_label(nodes, member(edge, "from")),
                       graph_node_label(nodes, member(edge, "to")), relation);
  }
  const std::string standalone = locale::translate(locale, "standalone");
  for (const Value& node : nodes) {
    const std::string id(as_string(member(node, "id")).value_or(""));
    // With no edges at all, every node is standalone.
    if (ends.empty() || std::find(ends.begin(), ends.end(), id) == ends.end())
      out += fmt::format("- {} ({})\n", stripped(node, "text"), standalone);
  }
  bool any_excerpt = false;
  for (const Value& node : nodes) {
    auto detail = as_string(member(node, "detail"));
    if (!detail) continue;
    if (member(node, "source_excerpt") == true) {
      any_excerpt = true;
      out += fmt::format("\n**{}** \u2014 {}:\n\n", stripped(node, "text"),
                         locale::translate(locale, "Original source excerpt"));
      // An empty excerpt still quotes one empty line.
      if (detail->empty()) out += "> \n";
      // Quoted line by line, because each line needs its own ">" to stay in the quote, and escaped
      // so that characters of the source are not taken for Markdown.
      for (std::string_view line : text_lines(*detail)) out += fmt::format("> {}\n", escape_markdown(line));
    } else {
      out += fmt::format("\n**{}**: {}\n", stripped(node, "text"), strip_citation_markers(*detail));
    }
  }
  // A node marked as an excerpt but without a detail was passed over above; it still counts when
  // the form of the note is chosen.
  if (!any_excerpt)
    for (const Value& node : nodes)
      if (member(node, "source_excerpt") == true) any_excerpt = true;
  // Next to source excerpts a quoted note would look like one more excerpt, so it gets a heading
  // saying it comes from the summary. Without excerpts a plain quote is enough.
  if (auto note = as_string(member(visual, "note")); note && !strip_citation_markers(*note).empty()) {
    if (any_excerpt)
      out += fmt::format("\n**{}**: {}\n", locale::translate(locale, "Process context from summary"),
                         escape_markdown(*note));
    else
      out += fmt::format("> {}\n", strip_citation_markers(*note));
  }
}

// One list line per entry: time, dash, text, then the condition in parentheses and the markers. An
// empty condition leaves no empty parentheses behind.
void render_timeline(const Value& visual, bool item_sources, std::string& out) {
  const Value& items = member(visual, "items");
  if (!items.is_array()) return;
  for (const Value& item : items) {
    const std::string condition = stripped(item, "condition");
    out += fmt::format("- {} \u2014 {}{}{}\n", stripped(item, "time"), stripped(item, "text"),
                       condition.empty() ? std::string() : fmt::format(" ({})", condition),
                       item_sources ? item_markers(member(item, "source_ids")) : std::string());
  }
}

}  // namespace

std::string render_visual_markdown(const Value& visual, std::string_view locale, bool item_sources) {
  std::string out;
  if (const std::string title = stripped(visual, "title"); !title.empty()) out += fmt::format("**{}**\n\n", title);
  const std::string kind(as_string(member(visual, "kind")).value_or(""));
  if (kind == "cards") render_cards(visual, item_sources, out);
  else if (kind == "table") render_table(visual, item_sources, out);
  else if (kind == "graph") render_graph(visual, locale, item_sources, out);
  else if (kind == "timeline") render_timeline(visual, item_sources, out);
  // The bodies end with a line break, so the extra one in front makes a blank line and keeps the
  // markers from being read as part of the last list item.
  if (const std::string markers = visual_markers(member(visual, "source_ids")); !markers.empty())
    out += "\n" + markers + "\n";
  return out;
}

}  // namespace summaries

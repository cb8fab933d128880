#include "summary_generation/action_item_reader.h"

#include "summary_generation/text_rules.h"
#include "summary_generation/text_similarity.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "core/regex.h"
#include "core/unicode.h"
#include "summary_generation/action_text_checks.h"
#include "summary_generation/action_vocabulary.h"
#include "summary_generation/summary_text_patterns.h"
#include "summary_generation/support_routines.h"

namespace summary_generation {

namespace uni = core::unicode;

namespace {

const core::LazyRegex LIST_ITEM(R"re(^\s*(?:[-*+•]|\d+[.)])\s+(.*\S)\s*$)re", core::kBuiltinRegexOptions, kBundledPattern);

struct Line {
  std::string_view raw;
  std::string_view trimmed;
  bool indented = false;
};

struct FieldBlock {
  std::string label;
  std::string first_line;
  std::string value;
  std::vector<std::string> further;
  FieldKind kind = FieldKind::Unknown;
  size_t start = 0;
};

// A kept group of field blocks, with the heading current at its start (empty when none).
using FieldGroup = MarkdownBlock<FieldBlock>;

struct Item {
  std::vector<std::string> lines;
  size_t start = 0;
  size_t last = 0;
};

std::vector<std::string> cells_of(std::string_view trimmed) {
  std::string_view t = trimmed;
  if (t.starts_with('|')) t.remove_prefix(1);
  if (t.ends_with('|')) t.remove_suffix(1);
  std::vector<std::string> cells;
  for (size_t at = 0;;) {
    size_t bar = t.find('|', at);
    cells.emplace_back(uni::trim(t.substr(at, bar == std::string_view::npos ? std::string_view::npos : bar - at)));
    if (bar == std::string_view::npos) break;
    at = bar + 1;
  }
  return cells;
}

bool is_separator(std::string_view trimmed) {
  if (!trimmed.starts_with('|')) return false;
  for (const auto& cell : cells_of(trimmed)) {
    if (cell.find('-') == std::string::npos) return false;
    if (cell.find_first_not_of("-: ") != std::string::npos) return false;
  }
  return true;
}

std::optional<std::string> list_text(std::string_view raw) {
  auto m = LIST_ITEM->find(raw);
  if (!m || !*m) return std::nullopt;
  return std::string(uni::trim(without_stars((*m)->group(1))));
}

size_t word_count(std::string_view s) {
  std::string c = uni::collapse_white_space(s);
  return c.empty() ? 0 : static_cast<size_t>(std::count(c.begin(), c.end(), ' ')) + 1;
}

// The label and value of a "label: value" line, when it is a field label.
std::optional<FieldBlock> field_block_of(const std::string& first, const std::vector<std::string>& further) {
  size_t a = first.find(':'), b = first.find("：");
  size_t at = std::min(a, b);
  if (at == std::string::npos) return std::nullopt;
  const size_t width = at == a ? 1 : std::string_view("：").size();
  FieldBlock block;
  block.label = std::string(uni::trim(std::string_view(first).substr(0, at)));
  block.value = std::string(uni::trim(std::string_view(first).substr(at + width)));
  const std::string& l = block.label;
  if (l.empty() || uni::scalar_count(l) > 40 || word_count(l) > 5) return std::nullopt;
  for (std::string_view p : {"!", ",", ".", ";", "?", "！", "，", "；", "？", "。"})
    if (l.find(p) != std::string::npos) return std::nullopt;
  if (l.find_first_not_of("0123456789") == std::string::npos) return std::nullopt;
  block.kind = classify_field_label(l);
  if (block.kind == FieldKind::Unknown) return std::nullopt;
  if (block.value.empty()) {
    if (further.empty()) return std::nullopt;
    for (const auto& f : further) {
      auto m = LINE_LABEL_PATTERN->find(f);
      if (m && *m && classify_field_label((*m)->group(1)) != FieldKind::Unknown) return std::nullopt;
    }
  }
  block.first_line = first;
  block.further = further;
  return block;
}

std::string strip_trailing(std::string_view text, std::u32string_view chars) {
  std::u32string s = uni::decode_utf8(text);
  while (!s.empty() && chars.find(s.back()) != std::u32string_view::npos) s.pop_back();
  return std::string(uni::trim(uni::encode_utf8(s)));
}

ActionCandidate convert(std::vector<std::string> lines, const std::vector<std::string>& names) {
  auto fields = split_action_item_fields(lines, names);
  return {fields.statement, fields.owner.value_or(""), fields.due.value_or("")};
}

bool is_heading_line(const Line& l) {
  return l.trimmed.starts_with('#') || (!l.indented && l.trimmed.size() >= 4 && l.trimmed.starts_with("**") && l.trimmed.ends_with("**"));
}

// The first pass over items: field-block groups. A block that is not a task is flagged, so a
// group is kept with two blocks or more of which one is a task.
std::vector<FieldGroup> find_groups(const std::vector<Line>& lines, const std::set<size_t>& table_lines) {
  std::vector<FieldGroup> groups;
  PendingMarkdownBlock<FieldBlock> pending;
  std::optional<std::string> heading;
  std::optional<Item> open;
  bool flag = true, fence = false, item_fence = false;
  auto close_group = [&](size_t end) { close_markdown_block(pending, groups, end); };
  auto end_item = [&](size_t at, bool ends_group_if_not_block) {
    if (!open) return;
    Item item = std::move(*open);
    open.reset();
    std::vector<std::string> further(item.lines.begin() + 1, item.lines.end());
    if (auto block = field_block_of(item.lines.front(), further)) {
      if (pending.entries.empty()) {
        pending.label = heading.value_or("");
        pending.first_line = item.start;
      }
      block->start = item.start;
      const bool flagged = block->kind != FieldKind::Task;
      pending.entries.emplace_back(std::move(*block), flagged);
    } else if (ends_group_if_not_block) {
      close_group(item.start);
      heading.reset();
    }
    (void)at;
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    if (table_lines.contains(i) || l.trimmed.starts_with('|')) {
      end_item(i, true);
      close_group(i);
      heading.reset();
      continue;
    }
    if (l.trimmed.starts_with("```")) {
      if (l.indented) {
        item_fence = !item_fence;
        if (open) open->lines.emplace_back(l.trimmed);
      } else {
        end_item(i, true);
        close_group(i);
        heading.reset();
        fence = !fence;
      }
      continue;
    }
    if (fence) continue;
    if (item_fence) {
      if (open) open->lines.emplace_back(l.trimmed);
      continue;
    }
    if (l.trimmed.empty()) {
      flag = true;
      continue;
    }
    if (is_heading_line(l)) {
      end_item(i, true);
      close_group(i);
      std::string h(l.trimmed);
      heading = h;
      flag = true;
      continue;
    }
    if (auto text = list_text(l.raw)) {
      if (text->empty()) continue;
      if (!l.indented) {
        end_item(i, true);
        open = Item{{*text}, i, i};
        flag = false;
      } else if (open) {
        open->lines.push_back(*text);
        open->last = i;
      }
      continue;
    }
    if ((!l.indented && flag) || !open) {
      end_item(i, true);
      close_group(i);
      heading.reset();
      flag = true;
    } else {
      open->lines.push_back(without_stars(l.trimmed));
      open->last = i;
    }
  }
  end_item(lines.size(), true);
  close_group(lines.size());
  return groups;
}

void convert_group(const FieldGroup& group, const std::vector<std::string>& names, std::vector<ActionCandidate>& out) {
  struct Started {
    size_t index;  // into out
    size_t start;
  };
  std::vector<Started> started;
  std::vector<std::string> pending_notes;
  std::vector<std::pair<std::string, size_t>> owners, dues;
  for (const auto& block : group.projections) {
    switch (block.kind) {
      case FieldKind::Task: {
        std::vector<std::string> lines = {block.first_line};
        lines.insert(lines.end(), block.further.begin(), block.further.end());
        ActionCandidate c = convert(lines, names);
        std::string_view t = c.text;
        if (t.size() > block.label.size() &&
            uni::to_lower(t.substr(0, block.label.size())) == uni::to_lower(block.label)) {
          std::string_view rest = t.substr(block.label.size());
          if (rest.starts_with(":")) c.text = std::string(uni::trim(rest.substr(1)));
          else if (rest.starts_with("：")) c.text = std::string(uni::trim(rest.substr(std::string_view("：").size())));
        }
        if (!pending_notes.empty()) {
          std::string joined;
          for (const auto& n : pending_notes) {
          if (!(joined.empty())) joined += "; ";
          joined += n;
        }
          c.text += "; " + joined;
          pending_notes.clear();
        }
        started.push_back({out.size(), block.start});
        out.push_back(std::move(c));
        break;
      }
      case FieldKind::Owner:
      case FieldKind::Due: {
        std::string v = strip_trailing(clean_cell_text(block.value), U",.:;\uFF0C\uFF1A\uFF1B\u3002");
        (block.kind == FieldKind::Owner ? owners : dues).emplace_back(v, block.start);
        break;
      }
      case FieldKind::Status:
        break;
      default: {
        std::string note = block.first_line;
        if (!block.further.empty()) note += "; " + join_item_lines(block.further);
        if (started.empty()) pending_notes.push_back(note);
        else out[started.back().index].text += "; " + note;
        break;
      }
    }
  }
  auto give = [&](const std::vector<std::pair<std::string, size_t>>& values, std::string ActionCandidate::*field) {
    if (values.size() == 1) {
      if (is_placeholder_value(values[0].first)) return;
      for (const auto& s : started)
        if ((out[s.index].*field).empty()) out[s.index].*field = values[0].first;
      return;
    }
    for (const auto& [value, at] : values) {
      if (is_placeholder_value(value)) continue;
      const Started* target = nullptr;
      for (const auto& s : started)
        if (s.start < at) target = &s;
      if (!target)
        for (const auto& s : started)
          if (s.start > at) {
            target = &s;
            break;
          }
      if (target && (out[target->index].*field).empty()) out[target->index].*field = value;
    }
  };
  give(owners, &ActionCandidate::owner);
  give(dues, &ActionCandidate::due);
  if (owners.empty() && !group.label.empty()) {
    const std::string& heading = group.label;
    std::string h = heading.substr(heading.find_first_not_of('#') == std::string::npos ? heading.size()
                                                                                       : heading.find_first_not_of('#'));
    h = clean_cell_text(h);
    if (auto r = SPEAKER_ORDINAL_PREFIX_PATTERN->replace_first(h, "")) h = *r;
    // A bold pseudo-heading keeps its stars: it ends with "**", not with a parenthesis.
    h = std::string(uni::trim(h));
    size_t open_at = h.rfind('(');
    if (h.ends_with(")") && open_at != std::string::npos) {
      std::string inner = h.substr(open_at + 1, h.size() - open_at - 2);
      std::string names_text = SPEAKER_NUMBER_PATTERN->replace_all(inner, "").value_or(inner);
      std::vector<std::string> parts;
      std::string current;
      for (char32_t c : uni::decode_utf8(names_text)) {
        if (std::u32string_view(U"&,/;+-\u2013\u2014").find(c) != std::u32string_view::npos) {
          parts.push_back(current);
          current.clear();
        } else {
          current += uni::encode_utf8(c);
        }
      }
      parts.push_back(current);
      // Every name must look like one; a parenthesis of generic speaker labels only names no one
      // else, so its text stands as given.
      bool all_names = true;
      for (auto& p : parts) {
        std::string_view t = uni::trim(p);
        if (t.empty() || t.find_first_not_of("0123456789") == std::string_view::npos) continue;
        std::u32string u = uni::decode_utf8(t);
        const std::string first = uni::encode_utf8(std::u32string(1, u[0]));
        bool known = uni::to_lower(first) != first || is_cjk(u[0]);
        for (const auto& n : names) known = known || normalize_words(n) == uni::to_lower(t);
        all_names = known;
        if (!known) break;
      }
      if (all_names)
        for (const auto& s : started)
          if (out[s.index].owner.empty()) out[s.index].owner = std::string(uni::trim(inner));
    }
  }
}

bool restates(const ActionCandidate& list, const ActionCandidate& table) {
  const std::string a = normalize_owner(list.owner), b = normalize_owner(table.owner);
  if (a.empty() || a != b) return false;
  auto x = similarity_tokens(list.text), y = similarity_tokens(table.text);
  for (const auto& t : x)
    if (y.contains(t) && !is_summary_stop_word(t)) return true;
  return false;
}

}  // namespace

bool is_bold_heading(std::string_view t) {
  if (t.size() <= 3 || !t.starts_with("**") || !t.ends_with("**")) return false;
  std::string_view inner = t.substr(2, t.size() - 4);
  if (inner.find("**") != std::string_view::npos) return false;
  return inner.ends_with(':') || word_count(inner) < 5;
}

std::optional<ActionCandidate> candidate_from_sentence(std::string_view sentence, bool marker_flag,
                                                       const std::vector<std::string>& names) {
  std::string_view s = uni::trim(sentence);
  if (s.ends_with(':') || is_no_action_placeholder(s)) return std::nullopt;
  std::u32string u = uni::decode_utf8(s);
  if (word_count(s) < 2 && !std::any_of(u.begin(), u.end(), is_cjk)) return std::nullopt;
  if (marker_flag && !is_actionable_statement(s)) return std::nullopt;
  ActionCandidate c = convert({std::string(s)}, names);
  if (uni::trim(c.text).empty()) return std::nullopt;
  return c;
}

ActionItemAnswer read_action_item_answer(std::string_view input, const std::vector<std::string>& names) {
  const std::string answer = uni::sanitize_utf8(input);
  std::vector<Line> lines;
  for (size_t at = 0;;) {
    size_t nl = answer.find('\n', at);
    std::string_view raw = std::string_view(answer).substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    lines.push_back({raw, uni::trim(raw), !raw.empty() && (raw[0] == ' ' || raw[0] == '\t')});
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  std::map<size_t, std::vector<std::string>> headers;
  std::set<size_t> separators, table_lines;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    // A separator followed by another is a header too, so the doubled separator is skipped with the
    // first rather than read as a row.
    if (lines[i].trimmed.starts_with('|') && is_separator(lines[i + 1].trimmed)) {
      headers[i] = cells_of(lines[i].trimmed);
      separators.insert(i + 1);
    }
  }
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].trimmed.starts_with('|')) table_lines.insert(i);
  const auto groups = find_groups(lines, table_lines);

  ActionItemAnswer out;
  std::vector<ActionCandidate> list, table;
  std::vector<std::pair<bool, size_t>> order;  // (from table, index)
  std::optional<Item> open;
  bool flag = true, fence = false, item_fence = false;
  std::optional<std::pair<std::vector<std::string>, std::vector<FieldKind>>> current_table;
  auto end_item = [&] {
    if (!open) return;
    ActionCandidate c = convert(open->lines, names);
    open.reset();
    flag = true;
    if (!uni::trim(c.text).empty()) {
      order.emplace_back(false, list.size());
      list.push_back(std::move(c));
    } else if ((!c.owner.empty() || !c.due.empty()) && !list.empty()) {
      if (list.back().owner.empty()) list.back().owner = c.owner;
      if (list.back().due.empty()) list.back().due = c.due;
    }
  };
  size_t group_at = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    if (group_at < groups.size() && i >= groups[group_at].first_line) {
      if (i == groups[group_at].first_line) {
        end_item();
        std::vector<ActionCandidate> converted;
        convert_group(groups[group_at], names, converted);
        for (auto& c : converted) {
          order.emplace_back(false, list.size());
          list.push_back(std::move(c));
        }
        ++out.field_block_count;
      }
      if (i + 1 >= groups[group_at].end_line) ++group_at;
      continue;
    }
    if (separators.contains(i)) continue;
    if (auto h = headers.find(i); h != headers.end()) {
      end_item();
      current_table = std::pair{h->second, assign_table_roles(h->second)};
      continue;
    }
    if (l.trimmed.starts_with("```")) {
      if (l.indented) {
        item_fence = !item_fence;
        if (open) open->lines.emplace_back(l.trimmed);
      } else {
        fence = !fence;
      }
      continue;
    }
    if (fence) continue;
    if (item_fence) {
      if (open) open->lines.emplace_back(l.trimmed);
      continue;
    }
    if (l.trimmed.empty()) {
      flag = true;
      continue;
    }
    if (l.trimmed.starts_with('#') || (!l.indented && is_bold_heading(l.trimmed))) {
      end_item();
      flag = true;
      continue;
    }
    if (l.trimmed.starts_with('|')) {
      auto cells = cells_of(l.trimmed);
      if (!current_table) {
        if (std::all_of(cells.begin(), cells.end(), [](const std::string& c) { return classify_field_label(c) != FieldKind::Unknown; })) {
          current_table = std::pair{cells, assign_table_roles(cells)};
          continue;
        }
        std::vector<std::string> kept;
        for (const auto& c : cells)
          if (!is_placeholder_value(c)) kept.push_back(c);
        ActionCandidate c = convert(kept, names);
        if (!uni::trim(c.text).empty()) {
          order.emplace_back(true, table.size());
          table.push_back(std::move(c));
        }
        continue;
      }
      const auto& [header, roles] = *current_table;
      ActionCandidate c;
      std::vector<std::string> notes;
      for (size_t k = 0; k < cells.size(); ++k) {
        const std::string& cell = cells[k];
        if (is_placeholder_value(cell)) continue;
        if (k < header.size() && is_index_column(header[k])) continue;
        const FieldKind role = k < roles.size() ? roles[k] : FieldKind::Note;
        if (role == FieldKind::Task) {
          if (!(c.text.empty())) c.text += " ";
          c.text += cell;
        }
        else if (role == FieldKind::Owner) { if (c.owner.empty()) c.owner = cell; }
        else if (role == FieldKind::Due) { if (c.due.empty()) c.due = cell; }
        else if (role != FieldKind::Status) notes.push_back(cell);
      }
      if (!notes.empty()) {
        std::string joined;
        for (const auto& n : notes) {
          if (!(joined.empty())) joined += "; ";
          joined += n;
        }
        c.text = c.text.empty() ? joined : c.text + "; " + joined;
      }
      if (!uni::trim(c.text).empty()) {
        order.emplace_back(true, table.size());
        table.push_back(std::move(c));
      }
      continue;
    }
    if (auto text = list_text(l.raw)) {
      if (text->empty()) continue;
      if (!l.indented) {
        end_item();
        open = Item{{*text}, i, i};
        flag = false;
      } else if (open) {
        open->lines.push_back(*text);
      }
      continue;
    }
    if ((!l.indented && flag) || !open) {
      end_item();
      flag = true;
    } else {
      open->lines.push_back(without_stars(l.trimmed));
    }
  }
  end_item();
  out.list_item_count = list.size();
  out.table_item_count = table.size();

  bool restated = false;
  if (!list.empty() && list.size() == table.size()) {
    std::vector<const ActionCandidate*> a, b;
    for (const auto& c : list)
      if (!is_no_action_statement(c.text)) a.push_back(&c);
    for (const auto& c : table)
      if (!is_no_action_statement(c.text)) b.push_back(&c);
    if (a.size() == b.size()) {
      restated = true;
      for (size_t k = 0; k < a.size() && restated; ++k) restated = restates(*a[k], *b[k]);
    }
  }
  if (restated) {
    out.restated_count = list.size();
    out.candidates = table;
  } else {
    for (const auto& [from_table, index] : order) out.candidates.push_back(from_table ? table[index] : list[index]);
  }

  if (out.candidates.empty() && headers.empty() && groups.empty() && table_lines.empty()) {
    std::vector<std::string_view> raw;
    for (const auto& l : lines) raw.push_back(l.raw);
    const auto sentences = answer_sentences(raw);
    bool marker = false;
    for (const auto& s : sentences) marker = marker || is_no_action_placeholder(s);
    for (const auto& s : sentences)
      if (auto c = candidate_from_sentence(s, marker, names)) out.candidates.push_back(std::move(*c));
  }
  for (auto& c : out.candidates) {
    std::string text = NUMBERED_PREFIX_PATTERN->replace_first(c.text, "").value_or(c.text);
    c.text = clean_cell_text(uni::trim(text));
    c.owner = clean_cell_text(c.owner);
    c.due = clean_cell_text(c.due);
  }
  return out;
}

}  // namespace summary_generation

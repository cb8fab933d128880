#pragma once
// Text tests of action items in English, Chinese and Russian: statements that there is nothing to
// do, wording that announces something to be done, placeholder values, and the splitting of an
// item's lines into task, owner and due date.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/regex.h"

namespace summary_generation {

bool has_action_phrasing(std::string_view text);
bool is_no_action_placeholder(std::string_view text);

// "", "-", "n/a", "tbd", "none", "not stated" and the like (trimmed, lower-cased).
bool is_placeholder_value(std::string_view text);
// The trimmed text after the first ":" or "：" when both sides are non-empty.
std::optional<std::string> value_after_label(std::string_view text);
// A value that only says there is nothing ("none", "无", "нет", "n/a", ...).
bool is_none_value(std::string_view text);
// Says that there are no action items (or is empty).
bool is_no_action_statement(std::string_view text);
// Speaks of other, further or remaining items.
bool mentions_other_items(std::string_view text);

// Table-cell cleaning: <br> to "; ", links to their label, back-quotes dropped, repeated
// semicolons folded, white space collapsed.
std::string clean_cell_text(std::string_view text);

struct ActionItemFields {
  std::string statement;
  std::optional<std::string> owner;
  std::optional<std::string> due;
  bool operator==(const ActionItemFields&) const = default;
};

// Takes owner, due date and status out of the lines (changed in place) and joins what is left.
ActionItemFields split_action_item_fields(std::vector<std::string>& lines, const std::vector<std::string>& speaker_names);
// The first labelled value of `label`, taken out of its line.
std::optional<std::string> take_labelled_value(std::vector<std::string>& lines, const core::Regex& label);
std::string strip_trailing_parentheticals(std::string_view text);
std::string join_item_lines(const std::vector<std::string>& lines);
std::string drop_comma_after_dash(std::string_view text);

}  // namespace summary_generation

#pragma once
// The vocabulary of action-item answers in English, Chinese and Russian: what a field label or a
// table column means, name labels, action verbs, actionable wording, owner and comparison keys,
// and the plain sentences of an answer.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace summary_generation {

enum class FieldKind : uint8_t { Task = 0, Owner = 1, Due = 2, Status = 3, Note = 4, Unknown = 5 };

FieldKind classify_field_label(std::string_view label);
FieldKind classify_field_label_loose(std::string_view label);
bool is_index_column(std::string_view cell);
std::vector<FieldKind> classify_table_columns(const std::vector<std::string>& cells);
std::vector<FieldKind> assign_table_roles(const std::vector<std::string>& cells);
bool is_name_label(std::string_view text);
bool starts_with_action_verb(std::string_view text);
bool is_actionable_statement(std::string_view text);
std::string normalize_words(std::string_view text);
std::string normalize_owner(std::string_view text);
std::string compact_key(std::string_view text);
std::vector<std::string> answer_sentences(const std::vector<std::string_view>& lines);

}  // namespace summary_generation

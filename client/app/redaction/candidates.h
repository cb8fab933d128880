#pragma once
// The shared vocabulary of redaction: the category table, candidate records, occurrence ids and
// surface namespaces, terms, the text-language result and the privacy-model status record. Every
// position is a character offset (index of a Unicode scalar value in one surface's text); spans are
// half-open. All functions here are pure.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace redaction {

struct Category {
  std::string_view key;
  std::string_view group;
  std::string_view label;
};

// The thirteen categories in their fixed order (the model's list is this order without `custom`).
std::span<const Category> categories();
// The twelve keys a privacy model may propose: the table without `custom`.
std::vector<std::string_view> model_categories();
// Appends {id, label} per record, in order, after what `target` already holds (the review of a
// redacted export carries the table so).
void collect_category_labels(std::span<const Category> categories, core::json::Value& target);
// Appends {id, group, label} per row, in row order.
void category_entry_objects(std::span<const Category> rows, std::vector<core::json::Value>& out);
// The whole table as the editor and the review send it: thirteen {group, id, label} objects.
core::json::Value category_catalog();
// Group and label of a key; a key not in the table: "" and "Item".
std::string_view category_group(std::string_view key);
std::string_view category_label(std::string_view key);

// rules 0, speaker_directory 1, custom and manual 2, local_model 3, anything else 4.
int provider_rank(std::string_view provider);

std::string sha256_hex(std::string_view bytes);
// First 12 hex characters of the SHA-256 of the key's part before its first "#".
std::string surface_namespace(std::string_view surface_key);
// namespace ":" 16 hex characters; stable while key, category, text and context stay the same.
std::string occurrence_id(std::string_view surface_key, std::string_view category, std::string_view text,
                          std::string_view context, uint64_t ordinal);
// 24 characters either side of [start, end), white-space runs made one space, not trimmed.
// Requires start <= end <= chars.size().
std::string context_window(std::u32string_view chars, size_t start, size_t end);
// Every exact position of `needle`, overlapping ones included, ascending.
std::vector<std::pair<size_t, size_t>> find_all_occurrences(std::u32string_view chars, std::u32string_view needle);
// The distinct non-empty texts of the item's `values` array, first seen first.
std::vector<std::string> item_values(const core::json::Value& item);
// An id without ":" belongs everywhere; otherwise its namespace must be one of the surfaces' keys'.
bool occurrence_in_namespaces(std::string_view occurrence, std::span<const core::json::Value> surfaces);
// The `category` texts, in order, repeats kept.
std::vector<std::string> candidate_categories(std::span<const core::json::Value> candidates);

// Raw candidates of all detectors for one surface -> the final, de-duplicated, identified list.
std::vector<core::json::Value> normalize_candidates(std::string_view surface_key, std::u32string_view chars,
                                                    std::span<const core::json::Value> raw);

struct RedactionTerm {
  std::string category;
  std::string text;
  bool operator==(const RedactionTerm&) const = default;
};

struct TextLanguages {
  std::vector<std::string> languages;  // "en", then "zh", each at most once
  bool undetermined_language = false;
};

// The status record of one privacy-model run ("not-configured", "skipped", "failed" or "ran").
core::json::Value privacy_model_status(std::string_view status, std::string_view reason);

// The characters of a UTF-8 text and back.
std::u32string chars_of(std::string_view text);
std::string utf8_of(std::u32string_view chars);

}  // namespace redaction

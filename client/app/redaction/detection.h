#pragma once
// Detection without a model: the format rules with their per-category checks, the names of a
// recording's speaker list, verbatim terms, and the scripts a text uses. Results are raw
// candidates (character offsets), merged later by normalize_candidates.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "redaction/candidates.h"

namespace redaction {

// For every byte position of the UTF-8 text, the index of the character it lies in; entry
// text.size() is the number of characters.
std::vector<uint32_t> byte_to_char_map(std::string_view text);

// The format rules over one surface, each rule independently, then the per-category checks, on the
// text as a person sees it: a default-ignorable character (zero-width space, soft hyphen, direction
// mark) inside a value is part of the value found, never where it ends.
// Fails only when a rule hits the regular-expression limits.
core::Result<std::vector<core::json::Value>> detect_rule_candidates(std::string_view text, std::u32string_view chars);
bool validate_rule_candidate(const core::json::Value& candidate, std::u32string_view chars);

// The usable names of the document's `speaker_names`, in key order, generic labels skipped.
std::vector<std::string> speaker_directory_names(const core::json::Value& document);

// Every occurrence of `needle` in `chars`, overlapping ones included, with the default-ignorable
// characters of both left out of the comparison; ranges of `chars`, from the first character
// matched to the last.
std::vector<std::pair<size_t, size_t>> find_visible_occurrences(std::u32string_view chars, std::u32string_view needle);

// Every occurrence of every term as a person reads it (find_visible_occurrences), overlapping ones included.
std::vector<core::json::Value> term_candidates(std::u32string_view chars, std::span<const RedactionTerm> terms,
                                               std::string_view provider, std::string_view confidence);

TextLanguages detect_text_languages(std::u32string_view chars);

}  // namespace redaction

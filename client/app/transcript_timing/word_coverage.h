#pragma once
// Whether a list of timed words exactly spells a segment's text, and the timed entries of a
// segment. Positions are UTF-8 byte offsets into the segment's `text`.
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace transcript_timing {

using core::json::Value;

// The apostrophe, ASCII letters and digits and the letter blocks of the scripts we transcribe.
bool is_word_char(char32_t c);
// The word characters of `text`, in order; invalid UTF-8 bytes are dropped.
std::string word_char_filter(std::string_view text);
bool has_word_char(std::string_view text);
bool is_char_boundary(std::string_view text, size_t offset);

bool words_cover_text(const Value& segment, const Value& words, double audio_duration_seconds);
// The members of one alignment word, read in one walk over the object: the passes over every
// word of a transcript read each word once.
struct WordFields {
  const Value* value = nullptr;
  std::optional<uint64_t> start_byte, end_byte;  // non-negative integers only
  std::optional<std::string_view> word;
  std::optional<std::pair<double, double>> interval;  // a valid interval only
  const Value* start = nullptr;                      // the members themselves, when present
  const Value* end = nullptr;
};
WordFields read_word(const Value& word);

// The same test over read words whose byte offsets count from `offset` bytes before `text`
// begins (the words of a span inside its segment).
bool words_cover(std::string_view text, std::optional<std::pair<double, double>> segment_interval,
                 std::span<const WordFields> words, double audio_duration_seconds, size_t offset = 0);

// Entries whose `source_segment_id` equals the segment's `id` (1 and 1.0 differ), in order.
std::vector<const Value*> timing_entries_for_segment(const Value& entries, const Value& segment);
std::vector<const Value*> find_segment_timing(const std::vector<const Value*>& entries, const Value& segment);

}  // namespace transcript_timing

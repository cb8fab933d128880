#pragma once
// Markdown pieces of summary documents: escaping, the lines of summary points and cards, segment
// numbering for citations, and the chunks of text blocks rendered with their sources.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace summaries {

// How far inline parsing looks for the end of a link bracket and of a code span.
inline constexpr size_t kBracketReach = 4096;
inline constexpr size_t kCodeSpanReach = 65'536;

// The largest integer a JSON number holds exactly (2^53 - 1).
inline constexpr uint64_t kMaxSafeInteger = 9'007'199'254'740'991ULL;

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Lines split at LF; a CR before the LF belongs to the break; a final LF starts no line, and an
// empty text has none.
std::vector<std::string_view> text_lines(std::string_view text);

// A backslash before each of \ ` * _ { } [ ] < > # |; everything else copied.
std::string escape_markdown(std::string_view text);

// Copies of the segments; a segment whose `id` is not a non-negative integer gets its position.
std::vector<core::json::Value> number_segments(const core::json::Value& segments);

// The point's escaped `text` ("" when not a string); with sources shown, " [S<n>]" for each
// non-negative integer n of `source_ids`, in order.
std::string point_line(const core::json::Value& point, bool show_sources);
// "- " and the point line.
std::string bullet_point_line(const core::json::Value& point, bool show_sources);

// Documents of this prompt version drop a card heading that only repeats its first words.
inline constexpr std::string_view kHeadingDedupPromptVersion = "summary-document-v6.0";

// The Markdown of one summary card: "### <title>", an empty line and the point lines, or the
// point lines alone when the title is empty (or, for kHeadingDedupPromptVersion, when a point
// text starts with it).
std::string card_block(const core::json::Value& card, bool show_sources, std::string_view prompt_version);

struct TextBlock {
  std::string text;
  std::vector<uint64_t> source_ids;
  bool operator==(const TextBlock&) const = default;
};

// Replaces the speaker labels in a text by the recording's speaker names.
using SpeakerNamer = std::function<std::string(std::string_view text)>;

// Each block's text with speakers named, cut into consecutive pieces of `chunk_chars` characters
// (the last may be shorter); blank pieces are dropped and every kept piece carries the block's
// source ids. `chunk_chars` must be at least 1.
std::vector<TextBlock> chunk_blocks(std::span<const TextBlock> blocks, const SpeakerNamer& name_speakers,
                                    size_t chunk_chars);

}  // namespace summaries

#pragma once
// The blocks of an export copy: every surface of the export document is cut into one or more
// blocks, each shown, protected, edited and checked on its own. Plain-text and subtitle surfaces are
// one block each; the Markdown body is cut at blank lines outside code fences. A block's id comes
// from its surface key and its position in the surface, never from its text, so the same copy
// always gives the same ids and hand edits (keyed by them) survive text changes.
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace redaction_editor {

// Character ranges of one surface's text; `markdown` cuts at blank lines outside fences.
std::vector<std::pair<size_t, size_t>> block_ranges(std::u32string_view chars, bool markdown);

// The blocks of every surface, in surface order then text order. `format` is "txt", "srt" or "md".
// Members: id, surface, source_start, source_end, original, suffix, source_hash, type, prefix,
// index, start, end.
std::vector<core::json::Value> build_blocks(std::span<const core::json::Value> surfaces, std::string_view format);

}  // namespace redaction_editor

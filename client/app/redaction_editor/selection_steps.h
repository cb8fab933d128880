#pragma once
// Small selection steps the editor view and editor changes run over JSON records. None fails or
// keeps state; a step that finds nothing gives an absent result.
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "core/json.h"

namespace redaction_editor {

// (id, "kept" or "protected") when the candidate's [start, end) is covered without a gap by the
// document's spans of that state and surface; "kept" is tried first. Nothing when uncovered or
// the candidate has no text id or no integer bounds.
std::optional<std::pair<std::string, core::json::Value>> covering_state(std::span<const core::json::Value> spans,
                                                                        const core::json::Value& candidate);

// True when the output span reaches from at most `a` to at least `b`.
bool output_span_covers(const core::json::Value& span, uint64_t a, uint64_t b);

// True when the candidate lies on the block's surface and overlaps its source range.
bool overlaps_block(const core::json::Value& candidate, const core::json::Value& block);

// (id, entity) when the entity's text id is in `ids`.
std::optional<std::pair<std::string, core::json::Value>> entities_in_set(const core::json::Value& entity,
                                                                         const std::set<std::string>& ids);

// Entity id -> pseudonym over entities with both as texts; a later id replaces an earlier one.
std::map<std::string, std::string> pseudonyms_by_entity(std::span<const core::json::Value> entities);

}  // namespace redaction_editor

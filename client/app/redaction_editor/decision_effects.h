#pragma once
// What the plan's decisions do to the occurrences of a document: one effect per pair of an
// occurrence and a decision that addresses it, "protected" or "kept".
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/json.h"

namespace redaction_editor {

// Effects {surface, start, end, candidate, entity_id, action, state}, occurrence by occurrence, in
// decision order. Decisions equal to their `baseline` entry are passed over (they did not change).
std::vector<core::json::Value> decision_effects(std::span<const core::json::Value> decisions,
                                                std::span<const core::json::Value> occurrences,
                                                const std::map<std::string, core::json::Value>* baseline = nullptr);

// Longer span first; equal lengths by id, no text id before one, texts in byte order.
bool candidate_order(const core::json::Value& a, const core::json::Value& b);

}  // namespace redaction_editor

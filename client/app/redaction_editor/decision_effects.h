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

}  // namespace redaction_editor

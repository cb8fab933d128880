#pragma once
// Automatic value groups of the export-copy editor: managed pseudonym decisions that protect the
// same value in the same category share one label. These are the read-only rules others compare by.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace redaction {

// SHA-256 of the compact text of [category, value].
std::string value_group_key(const core::json::Value& category, const core::json::Value& value);
// The decision's value group: one non-empty value, a known category, occurrence scope, no exclusions.
std::optional<std::string> automatic_group_key(const core::json::Value& decision);
// True when `remembered` and `current` are the same choice, allowing the pseudonym to differ only by
// the relabelling of the decision's automatic value group.
bool same_choice_up_to_automatic_pseudonym(const core::json::Value& plan, std::string_view id,
                                           const core::json::Value& remembered, const core::json::Value& current);

}  // namespace redaction

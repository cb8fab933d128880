#pragma once
// Automatic value groups of the export-copy editor: managed pseudonym decisions that protect the
// same value in the same category share one label. These are the read-only rules others compare by.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

struct AutomaticAssignment {
  core::json::Value state;                    // the new `automatic_pseudonyms`
  std::map<std::string, std::string> labels;  // decision id -> label given in this call
};

// Gives every managed pseudonym decision of a value group the group's one label (the smallest
// number its members already use, else the next free one) and sets their `pseudonym`. Decisions
// already in their group are passed over unless their id is in `reapply`.
AutomaticAssignment assign_automatic_pseudonyms(const core::json::Value& plan, std::vector<core::json::Value>& decisions,
                                                const std::set<std::string>& managed, const std::set<std::string>& reapply);

}  // namespace redaction

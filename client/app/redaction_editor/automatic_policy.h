#pragma once
// Automatic protection of a draft: every detected candidate that no decision of the user addresses
// is protected under one policy (hide or pseudonym). The draft remembers which decisions it
// manages, which candidates it has considered and which decisions it introduced, so that a later
// run updates or withdraws only its own decisions, and a candidate the user took back stays back
// unless the run is asked to reapply.
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace redaction_editor {

struct AutomaticRun {
  core::json::Value state;                   // the draft's new `automatic` member
  std::vector<core::json::Value> decisions;  // the plan's new `entities`
};

// `action`: {policy?, strategy?, reapply?}. Reads and writes nothing else; the caller stores both.
core::Result<AutomaticRun> apply_automatic_policy(const core::json::Value& draft, const core::json::Value& plan,
                                                  std::span<const core::json::Value> candidates,
                                                  const core::json::Value& action);

// (id, current decision) when the plan still carries the explicit choice the state remembered for
// `id`: the choice token unchanged and a decision of that id equal to `remembered` up to the
// automatic pseudonym. Nothing otherwise.
std::optional<std::pair<std::string, core::json::Value>> carried_explicit_choice(
    const core::json::Value& state, const core::json::Value& plan, std::span<const core::json::Value> decisions,
    const std::string& id, const core::json::Value& remembered);

}  // namespace redaction_editor

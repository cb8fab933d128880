#pragma once
// Small list rules of the processing job: the asset entries of an installed runtime package and
// the first summary stage of a stage list.
#include <optional>
#include <vector>

#include "core/json.h"

namespace pipeline {

// One {`bytes`, `file`, `sha256`} object per element of `assets`, copying the members of the same
// names (null when missing). `assets` that is not an array gives an empty list.
std::vector<core::json::Value> runtime_asset_entries(const core::json::Value& assets);

}  // namespace pipeline

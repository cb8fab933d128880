#pragma once
// The compatibility probe: does a workspace database left by an earlier version still open and
// read as it did? Every stored recording is read twice (as listed and through the production
// read) under the writer lock, and what changed is written to "native-compatibility.json".
#include <filesystem>

#include "core/error.h"
#include "core/json.h"
#include "workspace_database/writer.h"

namespace evaluation {

inline constexpr const char* kCompatibilityScope =
    "Workspace::open plus production memo read and summary decoration; no inference or downloads";

// Same kind, same value; integers and floating-point numbers never equal each other (1 vs 1.0),
// object members regardless of order.
bool same_json(const core::json::Value& a, const core::json::Value& b);

core::Status run_compatibility_probe(workspace_database::WorkspaceWriter& writer, const std::filesystem::path& run_dir);

}  // namespace evaluation

#pragma once
// The one writer of an evaluation run's result files: created once, never replaced, on stable
// storage before the run goes on.
#include <filesystem>

#include "core/error.h"
#include "core/json.h"

namespace evaluation {

// Two-space pretty JSON, members in byte order, no final line end. Fails with the system's text
// when anything exists at `path` already (and leaves it untouched).
core::Status write_json_file(const std::filesystem::path& path, const core::json::Value& value);

}  // namespace evaluation

#pragma once
// The path rule of every diagnostics reader and writer: no ".." or leading "." component, and no
// symbolic link anywhere along the path (missing trailing parts are allowed).
#include <filesystem>

#include "core/error.h"

namespace diagnostics {

// Errors: "Diagnostic paths cannot contain traversal components", "Cannot inspect a diagnostic
// path", "Diagnostic paths cannot use symbolic links".
core::Status check_diagnostic_path(const std::filesystem::path& path);

}  // namespace diagnostics

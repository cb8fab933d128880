#pragma once
// The path rule of every diagnostics reader and writer: no ".." or leading "." component, and no
// symbolic link anywhere along the path (missing trailing parts are allowed).
#include <filesystem>

#include "core/error.h"
#include "core/json.h"

namespace diagnostics {

// Errors: "Diagnostic paths cannot contain traversal components", "Cannot inspect a diagnostic
// path", "Diagnostic paths cannot use symbolic links".
core::Status check_diagnostic_path(const std::filesystem::path& path);

// The canonical path of a recording's source media when it may go into a diagnostics ZIP: a local
// regular file inside the recording's own <data>/uploads/<id> folder with an importable media
// extension. `source_view` holds `id`, `source_path` and `source_kind`.
core::Result<std::filesystem::path> resolve_source_media(const std::filesystem::path& data_dir,
                                                         const core::json::Value& source_view);
// The file's size (links followed), or "Source media is unavailable".
core::Result<uint64_t> source_media_size(const std::filesystem::path& path);

}  // namespace diagnostics

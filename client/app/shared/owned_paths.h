#pragma once
// Removing what the program itself keeps in a workspace (a recording's folder, a trace, a clip),
// never through a link: the entry must still be of the kind the caller owns.
#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace shared {

inline constexpr std::string_view kUnexpectedOwnedEntry = "Unexpected owned storage entry";

// Missing: success. A directory (expect_dir) or regular file (otherwise) is removed; links and
// other kinds fail with kUnexpectedOwnedEntry. Errors are the system's text.
core::Status remove_owned_path(const std::filesystem::path& path, bool expect_dir);
// Opens read-only and flushes to disk.
core::Status sync_path(const std::filesystem::path& path);

}  // namespace shared

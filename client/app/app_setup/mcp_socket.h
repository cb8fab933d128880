#pragma once
// Where the local MCP socket would live. The folder is private to this user: it is created 0700
// under the per-user runtime directory ($XDG_RUNTIME_DIR; the temporary directory only when there
// is none). An existing one is used only when it is a real directory of ours (not a link), and its
// mode is set back to 0700, so nobody else can pre-create it or watch it.
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace app_setup {

inline constexpr const char* kInvalidSocketDirText = "Invalid MCP socket directory";
inline constexpr const char* kInvalidSocketFileText = "Invalid MCP socket file";

// The first 20 lower-case hex digits of the SHA-256 of the data directory's path text.
std::string socket_key(const std::filesystem::path& data_dir);

// Prepares "vesperlyn-mcp-<key>" in `base` (the runtime directory, else the temporary directory)
// and clears a stale socket from an earlier run; returns the socket path.
core::Result<std::filesystem::path> prepare_socket_path(const std::filesystem::path& data_dir,
                                                        const std::optional<std::filesystem::path>& base);

}  // namespace app_setup

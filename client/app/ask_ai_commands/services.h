#pragma once
// The assistant's program hooks: the workspace folder of its files, its steps of a permanent
// deletion and of every workspace open, and its command handlers.
#include <filesystem>

#include "app_runtime/app.h"
#include "core/error.h"

namespace ask_ai_commands {

// The workspace folder the assistant's files live in: the open workspace's, else the resolved one.
core::Result<std::filesystem::path> workspace_dir(app::App& app);

// The assistant's steps of a permanent deletion (trace sweep, embedding purge, clip files) and of
// every workspace open (leftover attachment copies and clips), and its command handlers
// (install_commands).
void install_workspace_hooks(app::App& app);

}  // namespace ask_ai_commands

#pragma once
// What earlier runs of the assistant leave in a workspace: the temporary clip files
// `.ask-audio-<uuid>.wav` in the workspace folder, removed when a workspace opens, before any run
// can use them; only regular files are clips. The attachment copies an earlier run left in
// `ask-ai-media` stay where they are.
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace ask_ai_media {

inline constexpr std::string_view kMediaFolder = "ask-ai-media";
inline constexpr std::string_view kClipPrefix = ".ask-audio-";

// The number of clip files removed.
core::Result<size_t> remove_audio_clip_files(const std::filesystem::path& workspace_dir);

// The clip sweep, for the workspace's open steps.
core::Status remove_leftovers(const std::filesystem::path& workspace_dir);

// Registers remove_leftovers as a step of every workspace open.
void install_open_steps();

}  // namespace ask_ai_media

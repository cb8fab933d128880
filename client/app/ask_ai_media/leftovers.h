#pragma once
// What earlier runs of the assistant leave in a workspace: the copies of attachments, one folder
// `ask-ai-media/<uuid>` per attachment (up to 24 × 64 MiB a run), and the temporary clip files
// `.ask-audio-<uuid>.wav` in the workspace folder. Both are removed when a workspace opens, before
// any run can use them. Nothing is followed through a link: a link in place of a folder or file is
// removed itself, and a linked `ask-ai-media` is left alone.
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace ask_ai_media {

inline constexpr std::string_view kMediaFolder = "ask-ai-media";
inline constexpr std::string_view kClipPrefix = ".ask-audio-";

// The number of attachment folders removed.
core::Result<size_t> remove_attachment_folders(const std::filesystem::path& workspace_dir);
// The number of clip files removed.
core::Result<size_t> remove_audio_clip_files(const std::filesystem::path& workspace_dir);

// Both, for the workspace's open steps.
core::Status remove_leftovers(const std::filesystem::path& workspace_dir);

// Registers remove_leftovers as a step of every workspace open.
void install_open_steps();

}  // namespace ask_ai_media

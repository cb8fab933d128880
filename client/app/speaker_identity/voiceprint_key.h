#pragma once
// The workspace's voiceprint key: 32 random bytes in `voiceprints.key` beside the workspace
// database, made the first time the workspace opens and never replaced, since every stored
// voiceprint depends on it.
//
// The file only ever appears whole: the key is written to a private (0600) temporary file, synced,
// and then linked into place, which fails rather than replaces when another opener got there
// first; the folder is synced last. An opener killed at any step leaves at most a temporary file
// (swept once stale), never a short key file.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace speaker_identity {

inline constexpr std::string_view kVoiceprintKeyFileName = "voiceprints.key";
inline constexpr size_t kVoiceprintKeyBytes = 32;
using VoiceprintKey = std::array<uint8_t, kVoiceprintKeyBytes>;

inline constexpr std::string_view kKeyInvalid = "The local voiceprint encryption key is invalid";
inline constexpr std::string_view kKeyNotGenerated = "Could not generate the local voiceprint encryption key";

// The key of the workspace in `workspace_dir`, read or (first open) created. Racing openers, in
// threads or processes, all answer the key that was linked first.
core::Result<VoiceprintKey> voiceprint_key(const std::filesystem::path& workspace_dir);

// The key from its 32 bytes as the workspace keeps them; any other length is kKeyInvalid.
core::Result<VoiceprintKey> key_from_bytes(std::string_view bytes);

// Tests: called with "temp_created", "written", "synced", "linked" and "dir_synced" as creation
// passes each step; null turns it off.
using KeyStepHook = void (*)(std::string_view step);
void set_key_step_hook(KeyStepHook hook);

}  // namespace speaker_identity

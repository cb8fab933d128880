#pragma once
// The one routine that hashes model, runtime and asset files, with a check that can stop it
// between 64 KiB chunks, so a stop request takes effect within one chunk.
#include <filesystem>
#include <functional>
#include <string>

#include "core/error.h"

namespace local_ai_models {

// Nothing to go on, or the text to stop with.
using ContinueCheck = std::function<core::Status()>;
// The check of work that nothing stops part way.
inline core::Status never_stopped() { return {}; }

inline constexpr size_t kHashChunkBytes = 65536;

// The check that never stops.
core::Status always_continue();

// 64 lower-case hexadecimal digits, the check's text when it stopped, or the operating system's
// error text. The check is called before opening, before reading, after every chunk and at the end.
core::Result<std::string> sha256_file(const std::filesystem::path& path, const ContinueCheck& check);

}  // namespace local_ai_models

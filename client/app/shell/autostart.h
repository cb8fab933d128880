#pragma once
// Launch at login through an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/com.calbrest.vesperlyn.desktop (default ~/.config/autostart/...).
#include <filesystem>
#include <string>

#include "core/error.h"

namespace shell::autostart {

inline constexpr const char* kEntryName = "com.calbrest.vesperlyn.desktop";

// The autostart folder of the user: $XDG_CONFIG_HOME/autostart, else $HOME/.config/autostart.
core::Result<std::filesystem::path> autostart_dir();

// The desktop entry that starts `executable` with no arguments. Refuses paths with control
// characters, which no desktop entry can hold.
core::Result<std::string> entry_text(const std::filesystem::path& executable);

// Present when the entry exists (and does not hide itself with Hidden=true).
core::Result<bool> enabled(const std::filesystem::path& dir);
// Writes the entry atomically, or removes it; both are no-ops when already so.
core::Status set_enabled(const std::filesystem::path& dir, bool on, const std::filesystem::path& executable);

// This program's own executable (/proc/self/exe).
core::Result<std::filesystem::path> self_executable();

}  // namespace shell::autostart

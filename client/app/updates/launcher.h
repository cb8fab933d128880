#pragma once
// Sending the user to a page outside the program: one address handed to the desktop's opener,
// which must say within a few seconds whether it took it; and a folder shown by the desktop's
// file manager over the session bus. Nothing is ever run through a shell.
#include <chrono>
#include <filesystem>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace launcher {

inline constexpr const char* kLauncherSpawnFailed = "launcher_spawn_failed";
inline constexpr const char* kLauncherFailed = "launcher_failed";
inline constexpr const char* kLauncherTimeout = "launcher_timeout";

struct LauncherOptions {
  std::filesystem::path program = "/usr/bin/xdg-open";
  std::chrono::milliseconds limit{5000};
  const core::Clock* clock = &core::real_clock();
};

// A secure web address: at least 8 bytes, "https://" first, valid UTF-8, no control character
// (U+0000–U+001F, U+007F–U+009F). Such a text can never read as an option of the opener.
bool is_secure_page_address(std::string_view address);

// Hands `address` to the opener (standard streams closed), polling it every 25 ms: exit status 0
// is success, another status "launcher_failed", a failed start "launcher_spawn_failed", an opener
// still running after the limit is killed and "launcher_timeout". An address that is not a
// secure page address is refused with "launcher_failed" before anything starts.
core::Status open_url(std::string_view address, const LauncherOptions& options = {});

// Asks the session's file manager (org.freedesktop.FileManager1) to show `folder`; any failure,
// no session bus or no file manager included, is "launcher_failed".
core::Status show_folder(const std::filesystem::path& folder, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Shows `file` selected in the session's file manager (ShowItems); without one, opens its folder
// with the desktop's default application for folders. A folder handler that cannot be started
// fails with the desktop's text and the reason "launcher_spawn_failed"; any other failure, a
// relative path included, is "launcher_failed".
core::Status show_in_folder(const std::filesystem::path& file, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace launcher

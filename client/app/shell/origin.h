#pragma once
// Which pages may call commands and where windows may navigate. One rule for every shell.
#include <string>
#include <string_view>

namespace shell {

// The application's own pages: the "app" scheme on host "localhost".
inline constexpr const char* kAppScheme = "app";
inline constexpr const char* kAppOrigin = "app://localhost";

inline constexpr const char* kNotAppPageText = "command refused: page is not an application page";
inline constexpr const char* kDroppedReplyText = "command was dropped without a reply";
std::string unknown_command_text(std::string_view name);

// True for "app://localhost", "app://localhost/...", "app://localhost?..." and "app://localhost#..."
// (scheme and host compared without case). Anything with user info, a port or another host is not.
bool is_app_page(std::string_view url);

// Windows show app pages or the empty page; any other destination is refused.
bool navigation_allowed(std::string_view url);

// Error text when a window is told to load a URL it may not show.
std::string navigation_refused_text(std::string_view url);

}  // namespace shell

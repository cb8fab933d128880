/*
 * Decides by plain text comparison whether a URL is an application page, and builds the texts for
 * refused navigations and unknown commands.
 */
#include "shell/origin.h"

#include <fmt/format.h>

namespace shell {

namespace {

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string unknown_command_text(std::string_view name) { return fmt::format("unknown command {}", name); }

bool is_app_page(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos || !iequal(url.substr(0, colon), kAppScheme)) return false;
  const auto rest = url.substr(colon + 3);
  const auto end = rest.find_first_of("/?#");
  const auto authority = rest.substr(0, end);
  return iequal(authority, "localhost");
}

bool navigation_allowed(std::string_view url) { return url == "about:blank" || is_app_page(url); }

std::string navigation_refused_text(std::string_view url) {
  return fmt::format("navigation refused: {} is not an application page", url);
}

}  // namespace shell

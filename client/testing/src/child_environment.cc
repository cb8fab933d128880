/*
 * Builds a child's environment from this process's own, with the given settings in place of
 * inherited entries of the same name.
 */
#include "testing/child_environment.h"

#include <algorithm>
#include <string_view>
#include <unistd.h>

namespace vtest {

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& settings) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    // Without an '=' the whole entry counts as the name.
    const std::string_view name = entry.substr(0, entry.find('='));
    const bool replaced =
        std::any_of(settings.begin(), settings.end(), [name](const auto& setting) { return setting.first == name; });
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : settings) env.push_back(name + "=" + value);
  return env;
}

}  // namespace vtest

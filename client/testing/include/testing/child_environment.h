#pragma once
// The environment of a test's child that runs a case of the same test binary.
#include <string>
#include <utility>
#include <vector>

namespace vtest {

// This process's environment with each of `settings` (name, value) set, replacing this process's
// own value of that name: the child finds its data folders as the test does, plus what it is told.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& settings);

}  // namespace vtest

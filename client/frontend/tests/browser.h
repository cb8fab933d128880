#pragma once
// The front end in headless Chromium: a loopback server answers the app's pages and modules from
// the compiled-in asset table (with the page policy) and the test's own pages from a folder, and
// Chromium loads one address and dumps the DOM it ended with.
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace frontend_test {

std::optional<std::filesystem::path> chromium();

// Serves "/__test/<file>" from `test_dir` and everything else from the built-in asset table, loads
// `page` (a path such as "/__test/logic.html") and answers the DOM after at most `budget_ms` of
// virtual time.
core::Result<std::string> dump_dom(const std::filesystem::path& browser, const std::filesystem::path& test_dir,
                                   const std::string& page, int budget_ms = 20000);

}  // namespace frontend_test

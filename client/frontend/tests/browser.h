#pragma once
// The front end in headless Chromium: a loopback server answers the app's pages and modules from
// the compiled-in asset table (with the page policy) and the test's own pages from a folder, and
// Chromium loads one address and runs it until the page reports that it has finished.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace frontend_test {

std::optional<std::filesystem::path> chromium();

// Serves "/__test/<file>" from `test_dir` and everything else from the built-in asset table, loads
// `page` (a path such as "/__test/logic.html") and answers the body the page posts to
// "/__test/done" once it has run. Fails when the browser ends first, or when no report comes
// within `limit` (real time: a loaded machine only makes the page slower, never wrong).
core::Result<std::string> run_page(const std::filesystem::path& browser, const std::filesystem::path& test_dir,
                                   const std::string& page,
                                   std::chrono::milliseconds limit = std::chrono::minutes(5));

}  // namespace frontend_test

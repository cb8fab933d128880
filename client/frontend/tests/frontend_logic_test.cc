// The front end's modules in headless Chromium: formatting, the event reducer, the texts of the
// three languages, error display, the notes' Markdown and the virtualised library, each case
// reported by the page itself. Skipped where Chromium is not installed.
#include <gtest/gtest.h>

#include "browser.h"
#include "core/json.h"

namespace {

TEST(FrontendLogic, TheModulesBehaveInARealBrowser) {
  const auto browser = frontend_test::chromium();
  if (!browser) GTEST_SKIP() << "chromium is not installed";
  // The page posts its results once every case has run, however long a loaded machine takes.
  const auto text = frontend_test::run_page(*browser, FRONTEND_TEST_DIR "/logic", "/__test/logic.html");
  ASSERT_TRUE(text) << text.error().message;
  auto results = core::json::parse(*text);
  ASSERT_TRUE(results) << *text;
  ASSERT_TRUE(results->is_array()) << *text;
  EXPECT_GE(results->size(), 20u);
  for (const auto& r : *results) {
    ASSERT_TRUE(r.is_object());
    EXPECT_TRUE(r.value("ok", false)) << r.value("name", std::string("?")) << ": " << r.value("detail", std::string());
  }
}

}  // namespace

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
  // Headless Chromium may dump the page before its virtual time has let the modules load on a
  // loaded machine; a page that has not finished is loaded again.
  const std::string marker = "<pre id=\"results\" data-state=\"done\">";
  core::Result<std::string> dom = core::fail("not run");
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A generous budget of virtual time: on a loaded machine the modules load slowly, and an idle
    // page runs through the rest of the budget at once.
    dom = frontend_test::dump_dom(*browser, FRONTEND_TEST_DIR "/logic", "/__test/logic.html", 120000);
    ASSERT_TRUE(dom) << dom.error().message;
    if (dom->find(marker) != std::string::npos) break;
  }
  const auto at = dom->find(marker);
  ASSERT_NE(at, std::string::npos) << "the cases did not finish:\n" << *dom;
  const auto start = dom->find('>', at) + 1;
  std::string text = dom->substr(start, dom->find("</pre>", start) - start);
  // The DOM dump escapes the text of the element.
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
    for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size())) text.replace(p, from.size(), to);
  }
  auto results = core::json::parse(text);
  ASSERT_TRUE(results) << text;
  ASSERT_TRUE(results->is_array()) << text;
  EXPECT_GE(results->size(), 20u);
  for (const auto& r : *results) {
    ASSERT_TRUE(r.is_object());
    EXPECT_TRUE(r.value("ok", false)) << r.value("name", std::string("?")) << ": " << r.value("detail", std::string());
  }
}

}  // namespace

// The built-in front end in a real web view: the page policy keeps inline styles working, and the
// page can fetch() a recording through the asset protocol.
#include <fstream>

#include <gtest/gtest.h>

#include "core/json.h"
#include "testing/display_test.h"
#include "testing/temp_dir.h"

namespace {

using Json = core::json::Value;

class PagePolicy : public vtest::DisplayTest {};

// Regression: the style nonce switched 'unsafe-inline' off, and asset answers lacked the CORS
// header the app origin needs.
TEST_F(PagePolicy, InlineStylesApplyAndTheAssetProtocolAnswersFetch) {
  vtest::TempDir data;
  const auto audio = data.path() / "uploads" / "memo-1" / "take one.txt";
  std::filesystem::create_directories(audio.parent_path());
  std::ofstream(audio) << "asset body";
  auto probe = run_probe("frontend_policy_probe", {data.path().string(), audio.string(), out_.path().string()});
  ASSERT_TRUE(probe) << probe.error().message;
  const Json& r = probe->report;
  SCOPED_TRACE(probe->text);
  EXPECT_EQ(r["inline_width"], "123px");
  EXPECT_EQ(r["sheet_width"], "77px");
  EXPECT_FALSE(r.contains("fetch_error"));
  EXPECT_EQ(r["fetch_status"], 200);
  EXPECT_EQ(r["fetch_body"], "asset body");
}

}  // namespace

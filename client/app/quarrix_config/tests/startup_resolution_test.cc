#include "quarrix_config/startup_resolution.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/temp_dir.h"

namespace quarrix_config {
namespace {

TEST(StartupResolution, BuiltInRequestIsLinuxProdUnderTheDataHome) {
  vtest::TempDir home;
  const char* saved = std::getenv("XDG_DATA_HOME");
  const std::string restore = saved ? saved : "";
  ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  auto c = startup_resolve_config();
  if (saved) ::setenv("XDG_DATA_HOME", restore.c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->platform, "linux");
  EXPECT_EQ(c->environment, "prod");
  EXPECT_EQ(c->app_version, "0.2.1");
  EXPECT_TRUE(c->base_url.starts_with("https://")) << c->base_url;
  EXPECT_NE(c->base_url.find(".invalid"), std::string::npos) << "the program reaches no backend";
  EXPECT_EQ(c->data_dir, home.path() / "com.calbrest.vesperlyn");
}

TEST(StartupResolution, AnswersThroughItsFutureWithoutABackend) {
  vtest::TempDir data;
  ResolveConfig c;
  c.base_url = "https://127.0.0.1:1";  // nothing listens on port 1
  c.app_id = "com.example.app";
  c.data_dir = data.path() / "runtime";
  auto future = resolve_at_startup(c);
  const ConfigResolution r = future.get();
  EXPECT_EQ(r.source, "defaults");
  EXPECT_EQ(r.reason_code, "remote_unavailable");
  EXPECT_TRUE(r.telemetry_enabled);
}

}  // namespace
}  // namespace quarrix_config

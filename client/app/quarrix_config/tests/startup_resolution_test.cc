/*
 * Resolves the startup configuration from the built-in client text and checks that it gives a
 * Linux prod setup whose data folder lies under a temporary XDG_DATA_HOME.
 */
#include "quarrix_config/startup_resolution.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "native_texts/builtin_tables.h"
#include "testing/temp_dir.h"

namespace quarrix_config {
namespace {

TEST(StartupResolution, BuiltInRequestIsLinuxProdUnderTheDataHome) {
  vtest::TempDir home;
  const char* saved = std::getenv("XDG_DATA_HOME");
  const std::string restore = saved ? saved : "";
  ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  auto runtime = calbrest_desktop_runtime::RuntimeConfig::from_quarrix_client_json(
      native_texts::builtin_backend_client_config_text(), "0.2.1", {"com.calbrest.vesperlyn"});
  // Restored before the first assertion, because a failing ASSERT_TRUE returns at once and would
  // leave the temporary path in the environment for later tests. A variable that was unset is
  // unset again, not set to an empty text.
  if (saved) ::setenv("XDG_DATA_HOME", restore.c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(runtime) << runtime.error().message;
  runtime->environment = "prod";
  const ResolveConfig c = startup_resolve_config(*runtime);
  EXPECT_EQ(c.platform, "linux");
  EXPECT_EQ(c.environment, "prod");
  EXPECT_EQ(c.app_version, "0.2.1");
  EXPECT_TRUE(c.base_url.starts_with("https://")) << c.base_url;
  EXPECT_NE(c.base_url.find(".invalid"), std::string::npos) << "the program reaches no backend";
  EXPECT_EQ(c.data_dir, home.path() / ("ai.Calbrest." + runtime->app_id)) << "the runtime's own folder";
  EXPECT_EQ(c.public_key_pem, snapshot_key_pem());
}

}  // namespace
}  // namespace quarrix_config

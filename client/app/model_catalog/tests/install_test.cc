#include "model_catalog/install.h"

#include <gtest/gtest.h>

#include "app_runtime/app.h"
#include "ask_ai_models/download_progress.h"
#include "core/journal.h"
#include "model_catalog/install_table.h"
#include "shell/headless/headless_shell.h"
#include "storage_root.h"
#include "testing/temp_dir.h"

namespace model_catalog {
namespace {

class Install : public ::testing::Test {
 protected:
  Install() : app_(shell_, dir_.path()) { (void)model_catalog_test::storage_root(); }
  ~Install() override { app_.tasks.shutdown(); }

  std::vector<runtime_journal::Entry> terminals() { return capture_.sink().events_named("install_terminal"); }

  vtest::TempDir dir_;
  shell::HeadlessShell shell_;
  app::App app_;
  runtime_journal::ScopedCapture capture_;
};

TEST_F(Install, RetiredAndUnknownModelsEndInOneFailedTerminalRecord) {
  struct Case {
    const char* id;
    std::string error;
  };
  for (const Case& c : {Case{"qwen3-8b", std::string(kRetiredModel)}, Case{"xyz", "Unknown speech model"}}) {
    capture_.sink().clear();
    auto r = install_model(app_, c.id, false);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().message, c.error);
    auto t = terminals();
    ASSERT_EQ(t.size(), 1u) << c.id;
    EXPECT_EQ(t[0].level, "warn");
    EXPECT_EQ(t[0].fields["outcome"], "failed");
    EXPECT_EQ(t[0].fields["cancelled"], false);
    EXPECT_EQ(t[0].fields["reason_code"], "install-failed");
    EXPECT_EQ(t[0].fields["attempt_id"].get<std::string>().size(), 36u);
    EXPECT_EQ(capture_.sink().events_named("retired_model_install_rejected").size(),
              std::string(c.id) == "qwen3-8b" ? 1u : 0u);
    EXPECT_FALSE(install_running(c.id));
    auto status = install_status(c.id);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["phase"], "Paused");
    EXPECT_EQ((*status)["running"], false);
    EXPECT_EQ((*status)["error"], c.error);
  }
}

TEST_F(Install, ASecondInstallOfTheSameIdIsRefusedWithoutATerminalRecord) {
  ASSERT_TRUE(begin_install("qwen3.5-2b"));
  auto r = install_model(app_, "qwen3.5-2b", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kAlreadyDownloading);
  EXPECT_TRUE(terminals().empty());
  end_install("qwen3.5-2b");
}

TEST_F(Install, AFailedAskAiInstallReportsItAndKeepsNothingRunning) {
  // No runtime package is published for linux-x86_64 in the built-in manifest.
  auto r = install_model(app_, "qwen3.5-2b", false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("No release-approved llm runtime package")) << r.error().message;
  auto progress = ask_ai_models::last_download_progress("qwen3.5-2b");
  ASSERT_TRUE(progress);
  EXPECT_EQ((*progress)["message"], "Installation failed; retry to resume");
  EXPECT_EQ((*progress)["running"], false);
  EXPECT_EQ((*progress)["error"], r.error().message);
  ASSERT_EQ(terminals().size(), 1u);
  EXPECT_FALSE(install_running("qwen3.5-2b"));
  // The permits were given back: the next attempt gets as far again.
  auto again = install_model(app_, "qwen3.5-2b", false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, r.error().message);
}

}  // namespace
}  // namespace model_catalog

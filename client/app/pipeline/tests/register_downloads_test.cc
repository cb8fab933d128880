// The processing service's status carries the local model downloads' state.
#include <gtest/gtest.h>

#include "app_setup/pipeline_register.h"
#include "local_ai_models/storage.h"
#include "shell/headless/headless_shell.h"
#include "testing/temp_dir.h"
#include "workspace/memo_decorations.h"

namespace pipeline {
namespace {

TEST(RegisterDownloads, TheStatusShowsTheSpeechModelAndGemmaDownloads) {
  vtest::TempDir dir;
  shell::HeadlessShell shell;
  app::App app(shell, dir.path());
  const auto saved = workspace::memo_decorations();
  // An empty directory as the model root, so no model already on the machine can count as received
  // bytes.
  local_ai_models::set_model_storage_root(dir.path());
  install_processing_service(app);
  auto status = ai_status(app);
  // Restored before the first assertion, because a failing ASSERT returns at once and would leave
  // the installed decorations to other tests in the process.
  workspace::set_memo_decorations(*saved);
  ASSERT_TRUE(status) << status.error().message;
  const auto& downloads = (*status)["downloads"];
  ASSERT_TRUE(downloads.is_object()) << downloads.dump();
  ASSERT_TRUE(downloads["whisper"].is_object());
  EXPECT_EQ(downloads["whisper"]["running"], false);
  // The default of 0 makes a missing field fail this check too.
  EXPECT_GT(downloads["whisper"].value("totalBytes", uint64_t{0}), 0u);  // the default speech model's size
  ASSERT_TRUE(downloads["gemma"].is_object());
  EXPECT_EQ(downloads["gemma"]["totalBytes"], 5'150'682'208ULL);
  EXPECT_EQ(downloads["gemma"]["receivedBytes"], 0u);
}

}  // namespace
}  // namespace pipeline

// The recorder's quit handler is installed by set-up on the main thread; anywhere else the capture
// library refuses it and set-up stops with the handler's text.
#include <glib.h>

#include <thread>

#include <gtest/gtest.h>

#include "app_runtime/app.h"
#include "app_setup/external_recorder_services.h"
#include "capture_callbacks/capture_callbacks.h"
#include "capture_callbacks/capture_library.h"
#include "shell/headless/headless_shell.h"
#include "testing/temp_dir.h"

namespace {

TEST(RecorderQuitHandler, OffTheMainThreadItIsRefusedWithTheHandlersText) {
  ASSERT_TRUE(recording::bind_capture_library(CAPTURE_LIBRARY));
  vtest::TempDir dir;
  shell::HeadlessShell shell;
  app::App app(shell, dir.path());
  // This thread owns the main context, so the other one cannot be the main thread for the library.
  ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
  core::Status installed;
  std::thread([&] { installed = app_setup::install_recorder_quit_handler(app); }).join();
  g_main_context_release(g_main_context_default());
  app_setup::release_recorder_quit_handler(app);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message, "Could not install the quit-event handler on the main thread");
}

}  // namespace

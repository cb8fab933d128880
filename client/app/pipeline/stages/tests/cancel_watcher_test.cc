/*
 * Exercises a watcher that polls a shared cancel flag and calls the stop callback of the held
 * server. The cases cover a cancel, a stage that ends first and a thread that cannot start.
 */
#include "pipeline/stages/cancel_watcher.h"

#include <gtest/gtest.h>

#include <future>

namespace pipeline {
namespace {

TEST(CancelWatcher, CancelStopsTheHeldServerPromptly) {
  auto cancel = std::make_shared<std::atomic<int32_t>>(0);
  auto watcher = CancelWatcher::start(cancel);
  ASSERT_TRUE(watcher);
  // set_value throws when called twice, so the callback has to run only once here.
  std::promise<void> stopped;
  (*watcher)->hold_server([&] { stopped.set_value(); });
  const auto raised = std::chrono::steady_clock::now();
  cancel->store(1);
  // One poll is 100 ms; a generous deadline keeps a loaded machine from failing the test.
  ASSERT_EQ(stopped.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - raised, std::chrono::seconds(5));
}

TEST(CancelWatcher, EndsWithoutStoppingWhenTheStageFinishes) {
  auto cancel = std::make_shared<std::atomic<int32_t>>(0);
  bool stopped = false;
  {
    auto watcher = CancelWatcher::start(cancel);
    ASSERT_TRUE(watcher);
    (*watcher)->hold_server([&] { stopped = true; });
  }
  // The watcher left scope before the flag is raised, so nothing may call the callback any more.
  cancel->store(1);
  EXPECT_FALSE(stopped);
}

TEST(CancelWatcher, AThreadThatCannotStartIsAnError) {
  auto cancel = std::make_shared<std::atomic<int32_t>>(0);
  // Throws what the std::thread constructor throws when no thread can be created; start has to
  // return it as an error.
  auto watcher = CancelWatcher::start(cancel, [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  ASSERT_FALSE(watcher);
  EXPECT_EQ(watcher.error().message, kThreadSpawnFailed);
}

}  // namespace
}  // namespace pipeline

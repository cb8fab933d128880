// The four main-loop queries: run on the thread that owns the default main context, a bounded wait
// for everybody else, and a late answer that is freed by the job and never handed out.
#include <glib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_support.h"

namespace capture_test {
namespace {

using nlohmann::json;

const char* const kTimeout =
    "App observation is temporarily unavailable. Recording continues; stop manually if finished.";

using Query = char* (*)();
char* watch() { return ql_input_activity_watch(true, nullptr); }
const Query kQueries[] = {ql_recording_meetings, watch, ql_recording_available_meeting_apps,
                          ql_recording_meeting_diagnostics};

TEST(MainQueue, OffTheMainThreadWithoutAMainLoopEveryQueryAnswersTheTimeoutObject) {
  // Nobody runs the default context here; each query gives up and leaves its job queued.
  std::thread caller([] {
    for (Query q : kQueries) EXPECT_EQ(json::parse(take(q())), json({{"error", kTimeout}}));
  });
  caller.join();
  // When the loop finally runs, the late jobs free their answers (leak checkers see it).
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// The program's set-up runs on the first thread before its loop starts: nothing else could answer
// a queued job then, so the read runs at once, and the context is free again afterwards.
TEST(MainQueue, OnTheFirstThreadBeforeAnyLoopRunsTheReadRunsInline) {
  ASSERT_FALSE(g_main_context_is_owner(g_main_context_default()));
  for (Query q : kQueries) EXPECT_NE(json::parse(take(q())), json({{"error", kTimeout}}));
  take(ql_input_activity_watch(false, nullptr));
  EXPECT_FALSE(g_main_context_is_owner(g_main_context_default()));
  std::thread other([] {
    GMainContext* main = g_main_context_default();
    EXPECT_TRUE(g_main_context_acquire(main));
    g_main_context_release(main);
  });
  other.join();
}

TEST(MainQueue, OnTheMainThreadTheReadRunsInline) {
  GMainContext* main = g_main_context_default();
  ASSERT_TRUE(g_main_context_acquire(main));
  for (Query q : kQueries) EXPECT_NE(json::parse(take(q())), json({{"error", kTimeout}}));
  take(ql_input_activity_watch(false, nullptr));
  g_main_context_release(main);
}

TEST(MainQueue, AMainLoopOnAnotherThreadAnswersTheCaller) {
  GMainLoop* loop = g_main_loop_new(g_main_context_default(), FALSE);
  std::thread owner([&] { g_main_loop_run(loop); });
  while (!g_main_loop_is_running(loop)) std::this_thread::yield();
  for (Query q : kQueries) EXPECT_NE(json::parse(take(q())), json({{"error", kTimeout}}));
  take(ql_input_activity_watch(false, nullptr));
  g_main_loop_quit(loop);
  owner.join();
  g_main_loop_unref(loop);
}

}  // namespace
}  // namespace capture_test

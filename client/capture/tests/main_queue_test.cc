// The four main-loop queries: run on the thread that owns the default main context, a bounded wait
// for everybody else, and a late answer that is freed by the job and never handed out.
#include <glib.h>

#include <atomic>
#include <chrono>
#include <csignal>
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
  for (Query q : kQueries) EXPECT_EQ(json::parse(take(q())), json({{"error", kTimeout}}));
  // When the loop finally runs, the late jobs free their answers (leak checkers see it).
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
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

std::atomic<uint64_t> g_quit_asks{0};
uint64_t ask_quit() { return ++g_quit_asks; }

// Iterates the main context until `done` or about 2 s have passed.
template <class P>
bool iterate_until(P done) {
  for (int i = 0; i < 400 && !done(); ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// An answer to a held quit from another thread runs on the main loop, never on the caller's
// thread, even while no thread owns the loop; the loop applies it when it runs again.
TEST(MainQueue, AQuitAnswerFromAnotherThreadWaitsForTheMainLoop) {
  setenv("VESPERLYN_NO_LOGIN_MANAGER", "1", 1);
  GMainContext* main = g_main_context_default();
  ASSERT_TRUE(g_main_context_acquire(main));
  ASSERT_EQ(ql_recorder_lifecycle_install(ask_quit), 1);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_main_context_release(main);
  ASSERT_FALSE(g_main_context_pending(main));
  ::raise(SIGTERM);
  ASSERT_TRUE(iterate_until([] { return g_quit_asks == 1; }));  // held, waiting for answer 1
  std::thread([] { ql_recorder_lifecycle_complete(1, 1); }).join();
  EXPECT_TRUE(g_main_context_pending(main)) << "the answer ran on the caller's thread";
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  // Answered: the next quit is asked about again instead of being refused as a second one.
  ::raise(SIGTERM);
  EXPECT_TRUE(iterate_until([] { return g_quit_asks == 2; }));
  ASSERT_TRUE(g_main_context_acquire(main));
  ql_recorder_lifecycle_complete(2, 0);  // from the owner of the loop: at once
  g_main_context_release(main);
}

}  // namespace
}  // namespace capture_test

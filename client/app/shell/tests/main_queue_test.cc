// The GTK shell's main-thread queue, driven by a plain GLib main context (no display needed).
#include <glib.h>

#include <thread>

#include <gtest/gtest.h>

#include "shell/gtk/main_queue.h"

namespace shell {
namespace {

void spin_until(const std::function<bool()>& done) {
  for (int i = 0; i < 100000 && !done(); ++i) g_main_context_iteration(nullptr, FALSE);
}

TEST(MainQueue, RunsTasksInPostingOrderAndDefersPostsFromTheMainThread) {
  auto q = std::make_shared<MainQueue>(std::this_thread::get_id());
  std::vector<int> order;
  q->post([&] {
    order.push_back(1);
    q->post([&] { order.push_back(4); });
    order.push_back(2);
  });
  q->post([&] { order.push_back(3); });
  EXPECT_TRUE(order.empty());
  spin_until([&] { return order.size() == 4; });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  q->close();
}

TEST(MainQueue, CallFromAnotherThreadWaitsForTheMainThreadsAnswer) {
  auto q = std::make_shared<MainQueue>(std::this_thread::get_id());
  std::optional<core::Result<int>> got;
  std::thread::id ran_on;
  std::thread worker([&] {
    got = q->call<core::Result<int>>([&]() -> core::Result<int> {
      ran_on = std::this_thread::get_id();
      return 42;
    });
  });
  spin_until([&] { return ran_on != std::thread::id(); });
  worker.join();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().message;
  EXPECT_EQ(**got, 42);
  q->close();
}

// Held, the queue keeps what is posted (a source attached before the hold included) and runs
// nothing however the loop turns; resumed, it runs the tasks in their posting order.
TEST(MainQueue, AHeldQueueKeepsItsTasksUntilResumedThenRunsThemInOrder) {
  auto q = std::make_shared<MainQueue>(std::this_thread::get_id());
  std::vector<int> order;
  q->post([&] { order.push_back(1); });
  q->hold();
  q->post([&] { order.push_back(2); });
  std::thread worker([&] { q->post([&] { order.push_back(3); }); });
  worker.join();
  spin_until([] { return false; });
  EXPECT_TRUE(order.empty()) << "a held queue ran a task";
  q->resume();
  spin_until([&] { return order.size() == 3; });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  q->close();
}

TEST(MainQueue, AClosedQueueDropsTasksAndFailsWaitingCalls) {
  auto q = std::make_shared<MainQueue>(std::this_thread::get_id());
  struct Flag {
    bool* dropped;
    ~Flag() { *dropped = true; }
  };
  bool queued_dropped = false, late_dropped = false, ran = false;
  std::shared_ptr<Flag> queued(new Flag{&queued_dropped});
  q->post([queued, &ran] { ran = true; });
  queued.reset();
  std::optional<core::Status> waited;
  std::thread worker([&] { waited = q->call<core::Status>([]() -> core::Status { return {}; }); });
  // Let the worker's call land in the queue before it closes.
  for (int i = 0; i < 2000 && !waited; ++i) std::this_thread::sleep_for(std::chrono::microseconds(50));
  q->close();
  worker.join();
  ASSERT_TRUE(waited);
  // Either the call was queued and dropped, or it was posted after close; both fail the same way.
  ASSERT_FALSE(*waited);
  EXPECT_EQ(waited->error().message, "the desktop shell has stopped");
  EXPECT_TRUE(queued_dropped);
  std::shared_ptr<Flag> late(new Flag{&late_dropped});
  q->post([late] {});
  late.reset();
  EXPECT_TRUE(late_dropped) << "a post after close is dropped at once";
  spin_until([] { return false; });
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace shell

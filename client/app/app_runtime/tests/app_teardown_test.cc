// The application object's teardown order, as the recorder's host meets it: a managed object whose
// destructor joins a thread that is still inside work reaching the application (the recovery of an
// interrupted recording looks up the meeting notice and calls its ports).
#include "app_runtime/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "shell/headless/headless_shell.h"

namespace {

using namespace std::chrono_literals;

struct Earlier {
  std::atomic<bool> alive{true};
  ~Earlier() { alive = false; }
};
struct Later {};
// A port the joining object calls, managed before it, as the recorder's ports are.
struct ProbePort {
  std::function<std::string()> answer;
};

struct Seen {
  bool earlier_alive = false;
  bool self_listed = true;
  bool later_listed = true;
  bool port_answered = false;
};

// Its thread waits until the teardown has reached the object, then does what the recorder's worker
// does at the end of a recovery; the destructor joins it.
class JoinsAtTeardown {
 public:
  JoinsAtTeardown(app::App& app, Seen& seen)
      : thread_([this, &app, &seen] {
          {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [this] { return going_; });
          }
          auto earlier = app.state.get<Earlier>();
          seen.earlier_alive = earlier && earlier->alive;
          seen.self_listed = app.state.get<JoinsAtTeardown>() != nullptr;
          seen.later_listed = app.state.get<Later>() != nullptr;
          auto port = app.state.get<ProbePort>();
          seen.port_answered = port && port->answer && port->answer() == "yes";
        }) {}
  ~JoinsAtTeardown() {
    {
      std::lock_guard lock(mu_);
      going_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool going_ = false;
  std::thread thread_;
};

// Run in a child process of its own with a watchdog, so that a teardown that hangs is a failure
// within bounds rather than a test that never returns.
TEST(AppTeardown, AJoiningObjectStillReachesEarlierObjectsAndTheirPorts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::thread([] {
          std::this_thread::sleep_for(20s);
          std::_Exit(3);
        }).detach();
        Seen seen;
        {
          shell::HeadlessShell shell;
          app::App app(shell, "/nonexistent");
          app.state.manage(std::make_shared<ProbePort>(ProbePort{[] { return std::string("yes"); }}));
          app.state.manage(std::make_shared<Earlier>());
          app.state.manage(std::make_shared<JoinsAtTeardown>(app, seen));
          app.state.manage(std::make_shared<Later>());
        }
        const bool sound = seen.earlier_alive && !seen.self_listed && !seen.later_listed && seen.port_answered;
        std::_Exit(sound ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The objects go newest first, and an object dropped by clear() is no longer found.
TEST(AppTeardown, ClearDropsTheNewestFirst) {
  std::vector<int> order;
  struct Marks {
    std::vector<int>* order;
    int n;
    ~Marks() { order->push_back(n); }
  };
  struct A : Marks {};
  struct B : Marks {};
  struct C : Marks {};
  shell::ManagedState state;
  state.manage(std::make_shared<A>(A{{&order, 1}}));
  state.manage(std::make_shared<B>(B{{&order, 2}}));
  EXPECT_FALSE(state.manage(std::make_shared<A>(A{{&order, 9}})));  // a second A is ignored and goes at once
  state.manage(std::make_shared<C>(C{{&order, 3}}));
  order.clear();
  state.clear();
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
  EXPECT_FALSE(state.get<A>());
  EXPECT_FALSE(state.get<C>());
}

}  // namespace

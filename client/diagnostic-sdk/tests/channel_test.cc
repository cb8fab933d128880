#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "channel.h"

namespace diagnostic_sdk {
namespace {

using namespace std::chrono_literals;

TEST(WriterChannel, RefusesTheMessageAfterCapacityAndKeepsItWithTheSender) {
  Channel<std::string> channel(4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(channel.try_send(std::to_string(i)), SendResult::Sent);
  std::string refused = "kept";
  EXPECT_EQ(channel.try_send(refused), SendResult::Full);
  EXPECT_EQ(refused, "kept");
  EXPECT_EQ(channel.receive(0s, core::real_clock(), 0s), "0");
  EXPECT_EQ(channel.try_send(refused), SendResult::Sent);
  EXPECT_TRUE(refused.empty() || refused == "kept");  // moved from
  for (const char* want : {"1", "2", "3", "kept"}) EXPECT_EQ(channel.receive(0s, core::real_clock(), 0s), want);
  EXPECT_EQ(channel.receive(0s, core::real_clock(), 0s), std::nullopt);
  channel.close();
  EXPECT_TRUE(channel.closed());
  EXPECT_EQ(channel.try_send(std::string("late")), SendResult::Closed);
}

// Four senders against a receiver that sleeps between bursts: every accepted message arrives once,
// each sender's in its order, and a sleeping receiver is woken without waiting out its timeout.
TEST(WriterChannel, ManySendersOneReceiverLoseNothingAccepted) {
  struct Message {
    int sender;
    int n;
  };
  Channel<Message> channel(64);
  constexpr int kSenders = 4;
  constexpr int kPerSender = 20000;
  std::atomic<int> accepted{0};
  std::atomic<bool> done{false};
  std::vector<int> next(kSenders, 0);
  int received = 0;
  bool ordered = true;
  std::thread receiver([&] {
    for (;;) {
      auto m = channel.receive(10s, core::real_clock(), 1ms);
      if (!m) {
        if (done.load()) return;
        continue;
      }
      ordered = ordered && m->n >= next[m->sender];
      next[m->sender] = m->n + 1;
      ++received;
      if (done.load() && received == accepted.load()) return;
    }
  });
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        Message m{s, i};
        if (channel.try_send(m) == SendResult::Sent) accepted.fetch_add(1);
        if (i % 5000 == 0) std::this_thread::sleep_for(5ms);  // lets the receiver fall asleep
      }
    });
  for (auto& t : senders) t.join();
  const auto sent_at = std::chrono::steady_clock::now();
  // A last urgent message wakes the receiver wherever it waits.
  accepted.fetch_add(1);
  done.store(true);
  Message last{0, kPerSender};
  while (channel.try_send(last, /*urgent=*/true) != SendResult::Sent) std::this_thread::yield();
  receiver.join();
  EXPECT_LT(std::chrono::steady_clock::now() - sent_at, 5s);
  EXPECT_TRUE(ordered);
  EXPECT_EQ(received, accepted.load());
  EXPECT_GT(accepted.load(), kSenders);
}

}  // namespace
}  // namespace diagnostic_sdk

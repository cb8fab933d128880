// The worker stream's line reader and the reader-to-driver channel under load: lines of every
// length across read boundaries come back exactly, and items handed over in batches arrive
// complete and in order however the driver lags.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/fs.h"
#include "speaker_process/event_channel.h"
#include "speaker_process/line_reader.h"

namespace sp = speaker_process;

namespace {

TEST(LineReader, LinesOfEveryLengthAcrossReadBoundariesComeBackExactly) {
  std::vector<std::string> lines;
  std::string stream;
  uint32_t x = 1;
  for (int k = 0; k < 20000; ++k) {
    x = x * 1664525U + 1013904223U;
    // Mostly short lines, now and then one longer than a whole read buffer.
    const size_t len = (x >> 28) == 0 ? sp::kReadBuffer + (x % 5000) : (x >> 16) % 120;
    std::string line(len, static_cast<char>('a' + k % 26));
    line += '\n';
    stream += line;
    lines.push_back(std::move(line));
  }
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([&] {
    (void)core::fs::write_all(fds[1], stream);
    ::close(fds[1]);
  });
  sp::LimitedLineReader reader(fds[0], sp::kWorkerMaxLine, stream.size());
  size_t k = 0;
  for (;; ++k) {
    auto read = reader.read_limited_line();
    if (std::holds_alternative<sp::LineEnd>(read)) break;
    ASSERT_TRUE(std::holds_alternative<std::string_view>(read)) << "line " << k;
    ASSERT_LT(k, lines.size());
    ASSERT_EQ(std::get<std::string_view>(read), lines[k]) << "line " << k;
  }
  EXPECT_EQ(k, lines.size());
  writer.join();
  ::close(fds[0]);
}

TEST(EventChannelBatches, EveryItemArrivesInOrderWhileTheDriverLags) {
  sp::EventChannel<int> channel(8);
  const int total = 5000;
  std::thread reader([&] {
    std::vector<int> batch;
    for (int k = 0; k < total; ++k) {
      batch.push_back(k);
      if (batch.size() == 300 || k % 7 == 0) {
        ASSERT_TRUE(channel.push_all(batch));
      }
    }
    ASSERT_TRUE(channel.push_all(batch));
    channel.close();
  });
  std::vector<int> got;
  for (;;) {
    auto v = channel.pop(std::chrono::milliseconds(25), core::real_clock());
    if (v) {
      got.push_back(*v);
      if (got.size() % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else if (channel.closed()) {
      break;
    }
  }
  reader.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(total));
  for (int k = 0; k < total; ++k) ASSERT_EQ(got[static_cast<size_t>(k)], k);
}

TEST(EventChannelBatches, OfferedItemsMixedWithBatchesArriveInOrderAndNeverOverfill) {
  sp::EventChannel<int> channel(8);
  const int total = 20000;
  std::thread reader([&] {
    std::vector<int> held;
    size_t from = 0;
    for (int k = 0; k < total; ++k) {
      held.push_back(k);
      ASSERT_TRUE(channel.offer(held, from));
      if (k % 997 == 0) {
        // What the offer left goes as a batch that waits for room.
        held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(from));
        from = 0;
        ASSERT_TRUE(channel.push_all(held));
      }
    }
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(from));
    ASSERT_TRUE(channel.push_all(held));
    channel.wake();
    channel.close();
  });
  std::vector<int> got;
  for (;;) {
    auto v = channel.pop(std::chrono::milliseconds(25), core::real_clock());
    if (v) {
      got.push_back(*v);
      if (got.size() % 3000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } else if (channel.closed()) {
      break;
    }
  }
  reader.join();
  // An offer keeps what does not fit, so items skipped by a full channel are never lost.
  ASSERT_EQ(got.size(), static_cast<size_t>(total));
  for (int k = 0; k < total; ++k) ASSERT_EQ(got[static_cast<size_t>(k)], k);
}

TEST(EventChannelBatches, AnOfferTakesOnlyWhatFitsAndNoneOnceClosed) {
  sp::EventChannel<int> channel(3);
  std::vector<int> items{1, 2, 3, 4, 5};
  size_t from = 0;
  ASSERT_TRUE(channel.offer(items, from));
  EXPECT_EQ(from, 3u);
  EXPECT_EQ(channel.try_pop(), 1);
  ASSERT_TRUE(channel.offer(items, from));
  EXPECT_EQ(from, 4u);
  channel.close();
  EXPECT_FALSE(channel.offer(items, from));
  EXPECT_EQ(from, 4u);
  for (int want : {2, 3, 4}) EXPECT_EQ(channel.try_pop(), want);
  EXPECT_EQ(channel.try_pop(), std::nullopt);
}

// The reader pushes its last events and closes the channel just after the driver's poll found it
// empty: the channel is closed but not drained until those events are taken.
TEST(EventChannelBatches, ClosedAfterAnEmptyPollItStillHoldsTheLastEvents) {
  sp::EventChannel<int> channel(4);
  EXPECT_EQ(channel.pop(std::chrono::milliseconds(0), core::real_clock()), std::nullopt);
  std::vector<int> last{7, 8};
  ASSERT_TRUE(channel.push_all(last));
  channel.close();
  EXPECT_TRUE(channel.closed());
  EXPECT_FALSE(channel.drained());
  EXPECT_EQ(channel.try_pop(), 7);
  EXPECT_EQ(channel.try_pop(), 8);
  EXPECT_TRUE(channel.drained());
}

TEST(EventChannelBatches, AClosedChannelTakesNoneOfABatch) {
  sp::EventChannel<int> channel(2);
  channel.close();
  std::vector<int> batch{1, 2, 3};
  EXPECT_FALSE(channel.push_all(batch));
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(channel.try_pop(), std::nullopt);
}

}  // namespace

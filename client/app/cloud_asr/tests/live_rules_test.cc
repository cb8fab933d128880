/*
 * Checks the live rules on literal values without opening a connection: samples are converted and
 * decoded back, addresses are chosen for plain and secure URLs, and interim results are pruned
 * around a final one.
 */
#include "cloud_asr/live_rules.h"

#include <gtest/gtest.h>

#include <vector>

namespace cloud_asr {
namespace {

// Joins each pair low byte first and restores the sign through int16_t, so 0x00 0x80 gives -32768.
std::vector<int> decode(const std::string& bytes) {
  std::vector<int> out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    out.push_back(static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8));
  return out;
}

TEST(Pcm16Bytes, RoundsHalvesAwayFromZeroAndClamps) {
  // 0.0000153 scales to about 0.501, just over the half, and so rounds to 1.
  const std::vector<float> samples{1.0f, -1.0f, 0.5f, 0.0000153f, -0.0000153f, 2.0f, 0.0f};
  const std::string bytes = pcm16_bytes(samples);
  ASSERT_EQ(bytes.size(), samples.size() * 2);
  EXPECT_EQ(decode(bytes), (std::vector<int>{32767, -32768, 16384, 1, -1, 32767, 0}));
  EXPECT_EQ(static_cast<uint8_t>(bytes[4]), 0x00);  // little-endian 0x4000
  EXPECT_EQ(static_cast<uint8_t>(bytes[5]), 0x40);
}

TEST(ChooseLiveAddress, PlainWebSocketsStayOnThisMachine) {
  auto lan = *SocketAddress::parse("192.168.1.20");
  auto v4 = *SocketAddress::parse("127.0.0.5");
  auto v6 = *SocketAddress::parse("::1");
  std::vector<SocketAddress> lan_only{lan};
  EXPECT_FALSE(choose_live_address("ws://speech.example/v1", lan_only));
  EXPECT_FALSE(choose_live_address("WS://speech.example/v1", lan_only));
  std::vector<SocketAddress> mixed{lan, v6, v4};
  auto chosen = choose_live_address("ws://localhost:8080", mixed);
  ASSERT_TRUE(chosen);
  EXPECT_TRUE(chosen->is_loopback());
  // The LAN address is skipped and ::1 wins because it is listed before 127.0.0.5.
  EXPECT_EQ(chosen->storage.ss_family, AF_INET6);
  auto secure = choose_live_address("wss://speech.example/v1", mixed);
  ASSERT_TRUE(secure);
  EXPECT_FALSE(secure->is_loopback());
  EXPECT_FALSE(choose_live_address("wss://x", std::vector<SocketAddress>{}));
}

TEST(InterimResults, FinalResultsPruneWhatTheyCover) {
  // The widened range is 0.95 to 2.05: 0.96 and 2.04 fall inside, 0.94 and 2.1 outside.
  std::vector<std::pair<double, double>> intervals{{0.96, 1.5}, {0.94, 1.5}, {1.2, 2.04}, {1.2, 2.1}};
  drop_covered_intervals(intervals, 1.0, 2.0);
  EXPECT_EQ(intervals, (std::vector<std::pair<double, double>>{{0.94, 1.5}, {1.2, 2.1}}));
  // Only 1.002 is further than 0.001 from 1.0; entries on both sides of it are dropped.
  std::vector<std::pair<double, std::string>> entries{{1.0, "a"}, {1.0009, "b"}, {1.002, "c"}, {0.9995, "d"}};
  drop_entries_at(entries, 1.0);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].second, "c");
}

}  // namespace
}  // namespace cloud_asr

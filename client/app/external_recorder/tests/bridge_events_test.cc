#include <gtest/gtest.h>

#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "external_recorder/transport/bridge_events.h"
#include "external_recorder/transport/bluetooth_bridge.h"
#include "external_recorder/transport/bridge_channel.h"

namespace {

using external_recorder::transport::kMaxBridgeMessageBytes;
using external_recorder::transport::on_bridge_event;

int32_t send(uint64_t request, int32_t kind, const std::string& data, uint64_t session = 0) {
  return on_bridge_event(1, request, session, kind, reinterpret_cast<const uint8_t*>(data.data()),
                         static_cast<intptr_t>(data.size()));
}

// The bridge is process-wide, so its whole life is one test.
TEST(BridgeEvents, RepliesCompleteTheirRequestAndEverythingElseIsRefusedWithoutWaiting) {
  EXPECT_EQ(send(7, 1, "{}"), 0);  // before the shared state exists

  struct Creator final : external_recorder::transport::BluetoothBridgeCreator {
    std::vector<uint64_t> handles;
    core::Status create(uint64_t handle) override {
      handles.push_back(handle);
      return {};
    }
  };
  auto creator = std::make_unique<Creator>();
  auto* seen = creator.get();
  ASSERT_TRUE(external_recorder::transport::install_bluetooth_bridge_creator(std::move(creator)));
  auto& bridge = external_recorder::transport::shared_bluetooth_bridge();
  EXPECT_EQ(seen->handles, std::vector<uint64_t>{external_recorder::transport::kBluetoothBridgeHandle});
  EXPECT_FALSE(bridge.create_error.has_value());

  std::vector<std::pair<int32_t, std::string>> got;
  auto wait_for = [&](uint64_t id) {
    auto lock = bridge.mu.lock();
    bridge.waiting[std::to_string(id)] = [&got](int32_t kind, std::string data) {
      got.emplace_back(kind, std::move(data));
    };
  };
  wait_for(7);
  wait_for(8);
  EXPECT_EQ(send(7, 1, R"({"ok":true})"), 1);
  EXPECT_EQ(send(8, 2, "The recorder refused the command."), 1);
  EXPECT_EQ(send(9, 1, "{}"), 1);  // nobody waits: dropped, not refused
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::pair<int32_t, std::string>{1, R"({"ok":true})"}));
  EXPECT_EQ(got[1], (std::pair<int32_t, std::string>{2, "The recorder refused the command."}));
  EXPECT_TRUE(bridge.waiting.empty());
  EXPECT_FALSE(bridge.routing_failed.load());

  // Session events name no session of this build; unknown kinds are refused; neither marks routing.
  for (int32_t kind : {3, 4, 5, 6, 7, 0, 8, -1}) EXPECT_EQ(send(0, kind, "x", 42), 0) << kind;
  EXPECT_FALSE(bridge.routing_failed.load());

  // A length without data is refused and marks routing as failed, as is an oversized message.
  EXPECT_EQ(on_bridge_event(1, 7, 0, 1, nullptr, 4), 0);
  EXPECT_TRUE(bridge.routing_failed.exchange(false));
  wait_for(10);
  EXPECT_EQ(send(10, 1, std::string(kMaxBridgeMessageBytes + 1, 'x')), 0);
  EXPECT_TRUE(bridge.routing_failed.exchange(false));
  EXPECT_EQ(send(10, 1, std::string(kMaxBridgeMessageBytes, 'x')), 1);
  EXPECT_EQ(got.back().second.size(), static_cast<size_t>(kMaxBridgeMessageBytes));

  // The table is held by others only for instants: a reply that meets it busy is delivered once it
  // is free, and contention is never counted as a routing failure.
  wait_for(11);
  int32_t answer = -1;
  std::thread library;
  {
    auto held = bridge.mu.lock();
    library = std::thread([&] { answer = send(11, 1, "{}"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  library.join();
  EXPECT_EQ(answer, 1);
  EXPECT_FALSE(bridge.routing_failed.load());
  EXPECT_EQ(bridge.waiting.count("11"), 0u);

  // A table whose holder failed: a reply is refused and marks routing, a request is refused.
  wait_for(12);
  bridge.mu.poison();
  EXPECT_EQ(send(12, 1, "{}"), 0);
  EXPECT_TRUE(bridge.routing_failed.exchange(false));
  auto refused = external_recorder::transport::bluetooth_request(core::json::Value{{"op", "connected"}},
                                                                 core::real_clock());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Bluetooth response routing failed");
  bridge.mu.clear_poison();
  bridge.waiting.clear();
}

}  // namespace

/*
 * Follows a quit from the controller down to the requests the bridge sees, to prove their order. A
 * scan and a connection set up the session, the test marks a hotspot as owned in the live state,
 * and begin_shutdown() must then close it before it disconnects.
 */
#include <gtest/gtest.h>

#include <thread>

#include "external_recorder/recorder_controller.h"
#include "../../service/tests/connect_outcome.h"
#include "fake_bridge_support.h"

namespace external_recorder {
namespace {

using core::json::Value;

// A quit while our own hotspot is open: it is closed over the link before the link is ended.
TEST(RecorderShutdownOverTheLink, TheHotspotClosesBeforeTheDisconnect) {
  transport::test::use_test_bridge_state();
  vtest::RecorderSimulator recorder({});
  auto bridge = std::make_shared<transport::test::FakeBridge>(recorder);
  bridge->candidates = {{"AA:01", "KVB-100", -70}};
  transport::install_bridge_wire(bridge);
  transport::test::FastClock clock;
  {
    // Service and controller live in this inner scope so that both are gone before the bridge is
    // removed.
    auto service = RecorderService::create({});
    RecorderController controller(service, clock);
    ASSERT_TRUE(controller.handle("scan/start", Value::object()));
    // The scan runs in the background; its candidates arrive in the live state.
    for (int i = 0; i < 500 && service->state_snapshot()["candidates"].empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(external_recorder::service::test::connect_outcome(
        *service, clock, "connect", controller.handle("connect", Value{{"device_id", "AA:01"}})));
    const Value session = service->state_snapshot()["session_id"];
    ASSERT_TRUE(session.is_string());
    // No hotspot is really opened. The state is written by hand, with the current session's id, so
    // that the shutdown finds an owned, ready hotspot belonging to this connection.
    service->update_and_publish([&](Value& live) {
      live["wifi"] = Value{{"owned", true}, {"phase", "ready"}, {"session_id", session}};
    });

    ASSERT_TRUE(controller.begin_shutdown());
    // Empty optionals tell a request that was never sent from one sent at index 0.
    std::optional<size_t> close_at, disconnect_at;
    const auto requests = bridge->requests();
    for (size_t i = 0; i < requests.size(); ++i) {
      if (requests[i].value("command", "") == "TRLM_BLE&WIFIC") close_at = i;
      if (requests[i].value("op", "") == "disconnect") disconnect_at = i;
    }
    ASSERT_TRUE(close_at && disconnect_at);
    EXPECT_LT(*close_at, *disconnect_at);
    EXPECT_EQ(service->state_snapshot()["wifi"]["phase"], "closed");
    EXPECT_EQ(service->state_snapshot()["phase"], "disconnected");
  }
  transport::install_bridge_wire(nullptr);
}

}  // namespace
}  // namespace external_recorder

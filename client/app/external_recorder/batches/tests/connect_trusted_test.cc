// Connecting to the confirmed recorder without picking it from a scan, against the simulator.
#include "batch_start_fixture.h"
#include "external_recorder/sync/trusted_reconnect.h"

TEST_F(BatchStartTest, TheConfirmedRecorderIsFoundAndConnectedWithoutAScanOfTheUser) {
  connect();
  EXPECT_EQ(error_of(act("connect/trusted")), "Disconnect the current recorder first");
  ASSERT_TRUE(act("disconnect"));
  // A paused connection is lifted by confirming the recorder again.
  ASSERT_TRUE(document_->update([](Value& d) -> core::Result<Value> {
    d["devices"]["AA:01"]["connection_paused"] = true;
    return Value();
  }));
  const Value boundary = document_->cached_copy()["devices"]["AA:01"]["auto_sync_boundary_generation"];

  auto connected = act("connect/trusted");
  ASSERT_TRUE(connected) << error_of(connected);
  const Value live = service_->live_state_copy();
  EXPECT_EQ(live["phase"], "ready");
  EXPECT_EQ(live["device"]["id"], "AA:01");
  EXPECT_EQ(live["files"].size(), 2u);
  EXPECT_FALSE(service_->operation_running());
  const Value record = document_->cached_copy()["devices"]["AA:01"];
  EXPECT_EQ(record["connection_paused"], false);
  EXPECT_EQ(record["auto_sync_boundary_generation"], boundary);  // the boundary is kept
}

TEST_F(BatchStartTest, ConnectingToTheConfirmedRecorderNeedsOneAndItsPresence) {
  EXPECT_EQ(error_of(act("connect/trusted")), "Confirm a recorder first");
  connect();
  ASSERT_TRUE(act("forget"));
  EXPECT_EQ(error_of(act("connect/trusted")), "Confirm a recorder first");

  // Confirmed but not among the last scan's recorders: the connection is refused before anything
  // reaches the recorder.
  ASSERT_TRUE(document_->update([](Value& d) -> core::Result<Value> {
    d["trusted_device"] = Value{{"id", "CC:03"}, {"name", "KVB-100"}};
    return Value();
  }));
  // The connection fails as any chosen recorder's does: its error, and the state disconnected.
  EXPECT_EQ(error_of(act("connect/trusted")), external_recorder::transport::kScanAgainText);
  EXPECT_EQ(service_->live_state_copy()["phase"], "disconnected");
  EXPECT_EQ(service_->live_state_copy()["device"]["id"], "CC:03");
  EXPECT_FALSE(service_->operation_running());
  EXPECT_EQ(error_of(act("CONNECT/trusted")), "Unknown recorder action");
}

/*
 * Checks how the recorder's hotspot is prepared for a transfer and closed again, by the commands
 * the simulator received, the wifi part of the service's live state and the journal. start
 * connects a link over the in-process bridge and captures what the service emits and journals.
 * Tests then alter the connection to stand for a lost link or a newer session. Ownership set by a
 * preparation carries into the close, which sends its command only for an owned hotspot whose
 * session still matches.
 */
#include "external_recorder/wifi/hotspot.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "external_recorder/recorder_service.h"
#include "external_recorder/transport/recorder_link.h"
#include "fake_bridge_support.h"

namespace external_recorder::wifi {
namespace {

using core::json::Value;

class HotspotTest : public ::testing::Test {
 protected:
  void start(vtest::RecorderSimulatorSetup setup) {
    transport::test::use_test_bridge_state();
    recorder = std::make_unique<vtest::RecorderSimulator>(setup);
    bridge = std::make_shared<transport::test::FakeBridge>(*recorder);
    bridge->candidates = {{"AA:01", "KVB-100", -70}};
    transport::install_bridge_wire(bridge);
    ASSERT_TRUE(transport::start_scan(scan, clock));
    ASSERT_TRUE(transport::read_scan_candidates(scan, clock));
    auto connected = transport::connect(scan, "AA:01", clock);
    ASSERT_TRUE(connected) << connected.error().message;
    link = std::move(*connected);
    RecorderServicePorts ports;
    // Payloads are kept as text, so a plain search finds the password wherever in the state it
    // appears.
    ports.emit = [this](std::string_view, const Value& payload) { payloads.push_back(core::json::write_compact(payload)); };
    ports.journal_event = [this](std::string_view event, Value fields) {
      journalled.emplace_back(event, fields);
      // The journal entry above has already copied the fields, so they can be moved here.
      if (event == "wifi_close_result") close_results.push_back(std::move(fields));
    };
    service = RecorderService::create(std::move(ports));
    // The connection holds a plain pointer to the link, so every start has to set it anew after
    // the link is made.
    connection = Connection{link.get(), "session-1"};
  }
  static vtest::RecorderSimulatorSetup hotspot_off() {
    vtest::RecorderSimulatorSetup s;
    s.wifi_state = "0";
    s.hotspot_name = "KVB-AP";
    s.hotspot_password = "secret-pass-1";
    return s;
  }
  // The link is dropped while the bridge can still answer it, then the wire, then the bridge
  // itself.
  void TearDown() override {
    link.reset();
    transport::install_bridge_wire(nullptr);
    bridge.reset();
  }
  // The session asked for is passed apart from the connection's own, so a test can make the two
  // differ. The probe is sent to the loopback port where the simulated hotspot listens.
  core::Status prepare(std::string_view session = "session-1") {
    return prepare_transfer(*service, connection, session, cancel, Endpoint{"127.0.0.1", reachable.port()});
  }
  // Takes a new snapshot on each call, so an expectation sees the state after the latest step.
  Value wifi() { return core::json::member(service->state_snapshot(), "wifi"); }
  static std::string error_of(const core::Status& s) { return s ? std::string("ok") : s.error().message; }

  vtest::SimulatedHotspot reachable;  // its listener answers the probe
  transport::test::FastClock clock;
  std::atomic<uint32_t> cancel{0};
  transport::ScanState scan;
  std::unique_ptr<vtest::RecorderSimulator> recorder;
  std::shared_ptr<transport::test::FakeBridge> bridge;
  std::unique_ptr<transport::RecorderLink> link;
  std::shared_ptr<RecorderService> service;
  Connection connection;
  std::vector<std::string> payloads;
  std::vector<Value> close_results;
  std::vector<std::pair<std::string, Value>> journalled;
};

TEST_F(HotspotTest, AFreeHotspotIsOpenedItsCredentialsShownThenReadyAndClosedAfterTheRun) {
  start(hotspot_off());
  EXPECT_EQ(error_of(prepare()), "ok");
  // The order matters: the recorder's state and the hotspot's state are read before the command
  // that opens it, so either can still stop the preparation.
  EXPECT_EQ(recorder->written(), (std::vector<std::string>{"TRLM_BLE&STE", "TRLM_BLE&WIFIS", "TRLM_BLE&WIFIO", "TRLM_BLE&WIFI"}));
  EXPECT_EQ(wifi()["phase"], "ready");
  EXPECT_EQ(wifi()["owned"], true);
  // The password was shown while the user needed it, and is gone once the hotspot is ready.
  bool shown = false;
  for (const auto& p : payloads) shown = shown || p.find("secret-pass-1") != std::string::npos;
  EXPECT_TRUE(shown);
  // Only the last payload must be free of the password; earlier ones had to show it.
  EXPECT_EQ(payloads.back().find("secret-pass-1"), std::string::npos);

  // The same session again reads only the credentials.
  EXPECT_EQ(error_of(prepare()), "ok");
  EXPECT_EQ(recorder->written().size(), 6u);
  EXPECT_EQ(recorder->written()[5], "TRLM_BLE&WIFI");

  close_hotspot(*service, connection);
  EXPECT_EQ(recorder->written().back(), "TRLM_BLE&WIFIC");
  EXPECT_EQ(wifi()["phase"], "closed");
  EXPECT_EQ(wifi()["owned"], false);
  close_hotspot(*service, connection);  // not owned any more: nothing is sent
  // Four commands from the first preparation, two from the second and one close make seven, so the
  // second close added none.
  EXPECT_EQ(recorder->written().size(), 7u);
  EXPECT_EQ(error_of(transport::ensure_command_ready(*link, cancel)), "ok");
}

TEST_F(HotspotTest, ABusyHotspotARecordingRecorderOrAnotherSessionSendNoHotspotCommand) {
  auto busy = hotspot_off();
  // The other tests prepare successfully from state 0; with 1 the preparation stops at the status
  // query and never sends the command that opens the hotspot.
  busy.wifi_state = "1";
  start(busy);
  EXPECT_EQ(error_of(prepare()), kHotspotBusyText);
  EXPECT_EQ(recorder->written().back(), "TRLM_BLE&WIFIS");
  EXPECT_EQ(wifi()["phase"], nullptr);  // nothing owned: the failure leaves no hotspot state
  TearDown();

  auto recording = hotspot_off();
  recording.recording = true;
  start(recording);
  EXPECT_EQ(error_of(prepare()), kWaitsForRecordingText);
  // The recording check comes before the hotspot query, so a single command is sent here, while
  // the busy case above gets one step further.
  EXPECT_EQ(recorder->written(), std::vector<std::string>{"TRLM_BLE&STE"});
  EXPECT_EQ(error_of(prepare("session-0")), kSessionChangedText);
  connection.link = nullptr;
  EXPECT_EQ(error_of(prepare()), kReconnectOriginalText);
}

// The preparation's first line is journalled whatever follows, a refusal for a missing link or a
// changed session included; those refusals journal nothing else.
TEST_F(HotspotTest, APreparationIsJournalledFirstEvenWhenItsConnectionIsRefused) {
  start(hotspot_off());
  connection.link = nullptr;
  EXPECT_EQ(error_of(prepare()), kReconnectOriginalText);
  // Here the link is present but belongs to another session than the one asked for.
  connection = Connection{link.get(), "session-2"};
  EXPECT_EQ(error_of(prepare()), kSessionChangedText);
  // The line names the session asked for, not the connection's, so both refusals journal the same
  // entry.
  const std::pair<std::string, Value> line{"wifi_prepare", Value{{"session_id", "session-1"}}};
  EXPECT_EQ(journalled, (std::vector<std::pair<std::string, Value>>{line, line}));
  EXPECT_TRUE(recorder->written().empty());
}

TEST_F(HotspotTest, ClosingOverAReleasedSessionIsUnknownAndKeepsOwnership) {
  start(hotspot_off());
  // The hotspot must be owned first, because closing one that is not owned sends nothing and would
  // prove nothing here.
  ASSERT_EQ(error_of(prepare()), "ok");
  connection.session_id = "session-2";  // reconnected since
  close_hotspot(*service, connection);
  EXPECT_EQ(wifi()["phase"], "closure_unknown");
  EXPECT_EQ(wifi()["owned"], true);
  EXPECT_EQ(wifi()["message"], std::string(kReleasedSessionText) +
                                   ". Return to your usual network and close the recorder hotspot manually if needed.");
  EXPECT_NE(recorder->written().back(), "TRLM_BLE&WIFIC");
  // Without Bluetooth control the closure is unknown too, and journalled all the same.
  close_hotspot(*service, Connection{nullptr, ""});
  EXPECT_EQ(wifi()["phase"], "closure_unknown");
  // One result for each of the two closes; index 1 is the one without a link.
  ASSERT_EQ(close_results.size(), 2u);
  EXPECT_EQ(close_results[1]["ok"], false);
  EXPECT_EQ(close_results[1]["error"], kCloseOfflineText);
}

TEST_F(HotspotTest, AnUnreachableEndpointPausesAfterTheNetworkWait) {
  start(hotspot_off());
  size_t wait_lines = 0;
  link->journal = [&](std::string_view event, const Value&) { wait_lines += event == "wifi_network_wait"; };
  const auto before = clock.mono_now();
  // The endpoint points at a port other than the simulated hotspot's, so the probe keeps failing
  // until the wait runs out. On the fast clock the two minutes take about 6 s.
  EXPECT_EQ(error_of(prepare_transfer(*service, connection, "session-1", cancel, Endpoint{"127.0.0.1", 1})),
            kNotReachableText);
  EXPECT_GE(clock.mono_now() - before, kNetworkWaitLimit);
  EXPECT_EQ(wifi()["phase"], "paused");
  // Two minutes of retries every half second leave at most one line every 5 s.
  EXPECT_GE(wait_lines, 1u);
  // 120 s divided by 5 s gives 24, and one more allows for a line at the very start of the wait:
  // at most 25, against about 240 retries.
  EXPECT_LE(wait_lines, static_cast<size_t>(kNetworkWaitLimit / kWaitLineInterval) + 1);
}

}  // namespace
}  // namespace external_recorder::wifi

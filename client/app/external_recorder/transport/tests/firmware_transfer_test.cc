/*
 * Runs the firmware transfer against a simulated recorder and checks the pieces written, their
 * spacing, the refusals that come before any change and the failures that come after one. start
 * builds the bridge, the link and a service in the ready state; run then fills the image, scripts
 * the recorder's answers and transfers. Some tests call TearDown and start again to get a new
 * recorder. The request outlives TearDown, so those tests replace it themselves before the next
 * start.
 */
#include "external_recorder/transport/standard_ota/firmware_transfer.h"

#include <gtest/gtest.h>

#include "external_recorder/recorder_service.h"
#include "external_recorder/transport/recorder_link.h"
#include "fake_bridge_support.h"

namespace external_recorder::transport::standard_ota {
namespace {

using core::json::Value;

// A ready recorder on the in-process bridge, with the live state the image was prepared for.
class FirmwareTransferTest : public ::testing::Test {
 public:
  // The wire must be in place before the scan, since the scan and the connect go through it. The
  // bridge gets the fixture's clock so that the pieces are timed on the same scale as the
  // transfer's pauses.
  void start(vtest::RecorderSimulatorSetup setup = {}) {
    test::use_test_bridge_state();
    recorder = std::make_unique<vtest::RecorderSimulator>(setup);
    bridge = std::make_shared<test::FakeBridge>(*recorder);
    bridge->candidates = {{"AA:01", "KVB-100", -70}};
    bridge->clock = &clock;
    install_bridge_wire(bridge);
    ASSERT_TRUE(start_scan(scan, clock));
    ASSERT_TRUE(read_scan_candidates(scan, clock));
    auto connected = connect(scan, "AA:01", clock);
    ASSERT_TRUE(connected) << connected.error().message;
    link = std::move(*connected);
    service = RecorderService::create({});
    // The session and device here match the request's expectations below; a case that wants a
    // refusal changes one side only.
    service->update_and_publish([](Value& live) {
      live["phase"] = "ready";
      live["session_id"] = "session-1";
      live["device"] = Value{{"id", "AA:01"}};
    });
    request.expected_device = "AA:01";
    request.expected_session = "session-1";
    request.progress = [this](uint64_t bytes, bool done) { progress.emplace_back(bytes, done); };
  }
  // The link goes first, while the bridge can still answer it. The test framework calls this again
  // after a test has called it by hand, which is harmless because resetting empty pointers does
  // nothing.
  void TearDown() override {
    link.reset();
    install_bridge_wire(nullptr);
    bridge.reset();
  }
  core::Result<uint64_t> run(size_t image_size) {
    request.image.assign(image_size, 0x5a);
    // Each byte is its offset modulo 256, so a piece's content shows where in the image it was
    // taken from.
    for (size_t i = 0; i < image_size; ++i) request.image[i] = static_cast<uint8_t>(i);
    // The announcement carries the size padded to six digits: 489 becomes 000489.
    const std::string size = fmt::format("{:06}", image_size);
    recorder->script("TRLM_BLE&OTA&" + size, {"TRLM_DEV&OTA"});
    recorder->script("TRLM_BLE&OT&OVER", {"TRLM_DEV&OT&OVER"});
    return run_standard_ota(*service, OtaConnection{link.get(), "session-1"}, request);
  }
  template <class T>
  static std::string error_of(const core::Result<T>& r) {
    return r ? std::string("ok") : r.error().message;
  }

  test::FastClock clock;
  ScanState scan;
  std::unique_ptr<vtest::RecorderSimulator> recorder;
  std::shared_ptr<test::FakeBridge> bridge;
  std::unique_ptr<RecorderLink> link;
  std::shared_ptr<RecorderService> service;
  StandardOtaRequest request;
  std::vector<std::pair<uint64_t, bool>> progress;
};

TEST_F(FirmwareTransferTest, TheCommandTransferWritesPiecesOf244Bytes20MillisecondsApart) {
  start();
  // 489 bytes split into 244 + 244 + 1, so the last piece is a single byte from offset 488, whose
  // value is 488 - 256 = 232.
  auto sent = run(245 + 244);
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(*sent, 489u);
  const auto pieces = bridge->pieces();
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].second.size(), 244u);
  EXPECT_EQ(pieces[1].second.size(), 244u);
  EXPECT_EQ(pieces[2].second.size(), 1u);
  EXPECT_EQ(pieces[2].second[0], static_cast<uint8_t>(488));
  // Only a lower bound is checked, as a loaded machine can stretch the gaps.
  for (size_t i = 1; i < pieces.size(); ++i) EXPECT_GE(pieces[i].first - pieces[i - 1].first, kPiecePause);
  EXPECT_TRUE(request.mutation_started);
  EXPECT_EQ(request.bytes_sent, 489u);
  EXPECT_EQ(progress.back(), (std::pair<uint64_t, bool>{489, true}));
  const auto written = recorder->written();
  EXPECT_EQ(written.back(), "TRLM_BLE&OT&OVER");
  EXPECT_NE(std::find(written.begin(), written.end(), "TRLM_BLE&OTA&000489"), written.end());
}

TEST_F(FirmwareTransferTest, ChecksRefuseBeforeAnythingChanges) {
  struct Case {
    const char* what;
    std::function<void(FirmwareTransferTest&)> tweak;
    std::string error;
  };
  // Each tweak runs after start and before run, so it changes exactly one condition of an
  // otherwise acceptable transfer. The capacity of 243 is one byte short of the 244-byte piece.
  const std::vector<Case> cases = {
      {"a low battery", [](auto& t) { t.recorder->script("TRLM_BLE&BAT", {"TRLM_DEV&BAT&29"}); }, "firmware_battery_low"},
      {"USB connected", [](auto& t) { t.recorder->script("TRLM_BLE&GET&USB", {"TRLM_DEV&USB&1"}); }, "firmware_usb_active"},
      {"recording", [](auto& t) { t.recorder->set_recording(true); }, "recorder_recording"},
      {"a small link", [](auto& t) { t.bridge->write_capacity = 243; }, kCapacityInsufficientText},
      {"another session", [](auto& t) { t.request.expected_session = "session-0"; }, "device_changed"},
      {"the hotspot in use",
       [](auto& t) { t.service->update_and_publish([](Value& live) { live["wifi"] = Value{{"phase", "ready"}}; }); },
       "recorder_busy"},
      {"a failing preflight", [](auto& t) { t.request.preflight = [](auto&, auto&, uint64_t) -> core::Status { return core::fail("no"); }; },
       "no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start();
    c.tweak(*this);
    EXPECT_EQ(error_of(run(100)), c.error);
    // A refusal must leave the recorder untouched, so neither the mutation flag nor a single piece
    // may appear.
    EXPECT_FALSE(request.mutation_started);
    EXPECT_TRUE(bridge->pieces().empty());
    TearDown();
    // start sets the expected device and session again but not the preflight, which would
    // otherwise carry over to a later case.
    request = StandardOtaRequest();
  }
}

TEST_F(FirmwareTransferTest, WithoutCompletionNoFinishIsAskedAndASilentRecorderFailsTheStart) {
  start();
  request.await_completion = false;
  // 244 bytes fill exactly one piece.
  auto sent = run(244);
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_NE(recorder->written().back(), "TRLM_BLE&OT&OVER");  // not awaited: no completion command
  TearDown();

  // A recorder that never says it is ready: the start fails once the announcement was written.
  request = StandardOtaRequest();
  start();
  // This part does not use run, which would script the ready answer; here the announcement is
  // given an empty list of answers.
  request.image.assign(100, 1);
  recorder->script("TRLM_BLE&OTA&000100", {});
  recorder->script("TRLM_BLE&OT&OVER", {"TRLM_DEV&OT&OVER"});
  EXPECT_EQ(error_of(run_standard_ota(*service, OtaConnection{link.get(), "session-1"}, request)),
            "firmware_ota_start_failed");
  // The mutation counts as started from the announcement on, even though no image byte followed.
  EXPECT_TRUE(request.mutation_started);
  EXPECT_TRUE(bridge->pieces().empty());
  TearDown();

  // The notification stream ending between pieces is seen at once, not after the last piece.
  request = StandardOtaRequest();
  start();
  request.await_completion = false;
  // Set after start, which installs its own progress callback. Of the 245 bytes one is still
  // unsent when the queue closes at 244, so exactly one piece must have been written.
  request.progress = [this](uint64_t bytes, bool) {
    if (bytes == 244) link->session->queue.close();
  };
  EXPECT_EQ(error_of(run(245)), "firmware_write_failed");
  EXPECT_EQ(bridge->pieces().size(), 1u);
}

}  // namespace
}  // namespace external_recorder::transport::standard_ota

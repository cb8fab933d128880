#include "external_recorder/service/bluetooth_download.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "external_recorder/transport/recorder_link.h"
#include "fake_bridge_support.h"

namespace external_recorder::service {
namespace {

using core::json::Value;
using vtest::RecorderSimulator;

class CheckingSink final : public ReceiveSink {
 public:
  core::Status write_chunk(std::span<const uint8_t> bytes) override {
    for (size_t i = 0; i < bytes.size(); ++i)
      if (bytes[i] != RecorderSimulator::content_byte(count_ + i)) ++wrong_;
    count_ += bytes.size();
    if (after_chunk) after_chunk(count_);
    return {};
  }
  uint64_t received_bytes() const override { return count_; }
  uint64_t wrong() const { return wrong_; }
  std::function<void(uint64_t)> after_chunk;  // on the reader's thread, with the bytes so far

 private:
  uint64_t count_ = 0, wrong_ = 0;
};

class BluetoothDownloadTest : public ::testing::Test {
 protected:
  void start(uint64_t size, vtest::BluetoothFileKnobs knobs = {}) {
    transport::test::use_test_bridge_state();
    vtest::RecorderSimulatorSetup setup;
    setup.folders = {{"REC", {{"REC001.wav", 60, size}}}};
    recorder = std::make_unique<RecorderSimulator>(setup);
    recorder->set_bluetooth_file_knobs(knobs);
    bridge = std::make_shared<transport::test::FakeBridge>(*recorder);
    bridge->candidates = {{"AA:01", "KVB-100", -70}};
    transport::install_bridge_wire(bridge);
    ASSERT_TRUE(transport::start_scan(scan, clock));
    ASSERT_TRUE(transport::read_scan_candidates(scan, clock));
    auto connected = transport::connect(scan, "AA:01", clock);
    ASSERT_TRUE(connected) << connected.error().message;
    link = std::move(*connected);
    reports.total = [this](uint64_t t) { totals.push_back(t); };
    reports.completed = [this](uint64_t r, uint64_t t) { completed = std::pair{r, t}; };
  }
  void TearDown() override {
    link.reset();
    transport::install_bridge_wire(nullptr);
    bridge.reset();
  }
  core::Status fetch(std::optional<uint64_t> listed) {
    TRY(transport::request_bluetooth_file(*link, "REC", "REC001.wav"));
    return receive_bluetooth_file(*link, sink, listed, cancel, reports);
  }
  static std::string error_of(const core::Status& s) { return s ? std::string("ok") : s.error().message; }

  transport::test::FastClock clock;
  std::atomic<uint32_t> cancel{0};
  transport::ScanState scan;
  std::unique_ptr<RecorderSimulator> recorder;
  std::shared_ptr<transport::test::FakeBridge> bridge;
  std::unique_ptr<transport::RecorderLink> link;
  CheckingSink sink;
  BluetoothReports reports;
  std::vector<uint64_t> totals;
  std::optional<std::pair<uint64_t, uint64_t>> completed;
};

TEST_F(BluetoothDownloadTest, EveryByteTheEndAndAQuietLinkCompleteTheFile) {
  start(100'000);
  const auto before = clock.mono_now();
  EXPECT_EQ(error_of(fetch(100'000)), "ok");
  EXPECT_GE(clock.mono_now() - before, kBluetoothSettle);
  EXPECT_EQ(sink.received_bytes(), 100'000u);
  EXPECT_EQ(sink.wrong(), 0u);
  EXPECT_EQ(totals, std::vector<uint64_t>{100'000});
  EXPECT_EQ(completed, (std::pair<uint64_t, uint64_t>{100'000, 100'000}));
  EXPECT_EQ(error_of(transport::ensure_command_ready(*link, cancel)), "ok");  // the boundary is resolved
}

TEST_F(BluetoothDownloadTest, AnEarlyEndStillWaitsForEveryByte) {
  vtest::BluetoothFileKnobs knobs;
  knobs.end_before_last_chunk = true;
  start(10'000, knobs);
  EXPECT_EQ(error_of(fetch(std::nullopt)), "ok");  // the size comes from the recorder
  EXPECT_EQ(sink.received_bytes(), 10'000u);
}

TEST_F(BluetoothDownloadTest, OneByteOverTheDeclaredSizeIsRefusedBeforeItIsWritten) {
  vtest::BluetoothFileKnobs knobs;
  knobs.extra_byte = true;
  knobs.chunk_bytes = 1'000;
  start(10'000, knobs);  // the last chunk carries the one byte more
  EXPECT_EQ(error_of(fetch(10'000)), kTooManyBytesText);
  EXPECT_EQ(sink.received_bytes(), 10'000u);
  EXPECT_EQ(error_of(transport::ensure_command_ready(*link, cancel)), transport::kUnresolvedBoundaryText);
}

TEST_F(BluetoothDownloadTest, SizeRepliesThatDisagreeFail) {
  vtest::BluetoothFileKnobs knobs;
  knobs.announced_size = 9'999;
  start(10'000, knobs);
  EXPECT_EQ(error_of(fetch(10'000)), kSizeMismatchText);
}

TEST_F(BluetoothDownloadTest, NoSizeAndNoEndStallAfterTheLastByte) {
  vtest::BluetoothFileKnobs knobs;
  knobs.no_end = true;
  knobs.announced_size = 0;  // a size reply of 0 fails at once
  start(1'000, knobs);
  EXPECT_EQ(error_of(fetch(std::nullopt)), kSizeMismatchText);
  TearDown();
  recorder.reset();
  knobs.announced_size.reset();
  start(1'000, knobs);
  EXPECT_EQ(error_of(fetch(1'000)), kBluetoothStalledText);  // 30 s on the test's fast clock
  EXPECT_EQ(sink.received_bytes(), 1'000u);  // the first run ended at its size reply, before any byte
}

TEST_F(BluetoothDownloadTest, ACancelStopsTheStreamAndAnswersOnlyAfterTheShutdownSettles) {
  vtest::BluetoothFileKnobs knobs;
  knobs.chunk_bytes = 100;
  start(200'000, knobs);
  // The cancel comes part-way, while the reader is behind the recorder and the radio holds the
  // recorder back until the reader catches up, which it no longer does once it shuts the stream
  // down.
  sink.after_chunk = [this](uint64_t received) {
    if (received < 20'000 || cancel.load() != 0) return;
    const auto session = transport::find_bridge_session(bridge->last_session());
    for (int i = 0; i < 10'000 && session && session->queue.size() <= transport::kMaxQueuedSessionEvents / 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancel = 1;
  };
  EXPECT_EQ(error_of(fetch(200'000)), wifi::kCanceledText);
  EXPECT_LT(sink.received_bytes(), 200'000u);
  const auto written = recorder->written();
  EXPECT_EQ(written.back(), "TRLM_BLE&SHUT");
  cancel = 0;
  EXPECT_EQ(error_of(transport::ensure_command_ready(*link, cancel)), "ok");  // settled: the link is usable
}

// Only a completed file or a settled shutdown closes the request's exchange: after the recorder
// refused the file the link refuses further commands, so the caller's link check drops it.
TEST_F(BluetoothDownloadTest, AFileTheRecorderCannotOpenLeavesTheExchangeOpen) {
  start(1'000);
  ASSERT_TRUE(transport::request_bluetooth_file(*link, "REC", "GONE.wav"));
  EXPECT_EQ(error_of(receive_bluetooth_file(*link, sink, 100, cancel, reports)), kCouldNotOpenText);
  EXPECT_TRUE(link->response_boundary.load());
  EXPECT_EQ(error_of(transport::ensure_command_ready(*link, cancel)), transport::kUnresolvedBoundaryText);
  EXPECT_EQ(sink.received_bytes(), 0u);
}

}  // namespace
}  // namespace external_recorder::service

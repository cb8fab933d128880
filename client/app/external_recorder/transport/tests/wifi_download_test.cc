#include "external_recorder/wifi/wifi_download.h"

#include <gtest/gtest.h>

#include "external_recorder/transport/recorder_link.h"
#include "fake_bridge_support.h"

namespace external_recorder::wifi {
namespace {

using core::json::Value;
using vtest::HotspotKnobs;
using vtest::SimulatedHotspot;

// The receive job's stand-in: counts the bytes and checks each against the simulated file.
class CheckingSink final : public ReceiveSink {
 public:
  core::Status write_chunk(std::span<const uint8_t> bytes) override {
    for (size_t i = 0; i < bytes.size(); ++i)
      if (bytes[i] != SimulatedHotspot::content_byte(count_ + i)) ++wrong_;
    count_ += bytes.size();
    return {};
  }
  uint64_t received_bytes() const override { return count_; }
  uint64_t wrong() const { return wrong_; }

 private:
  uint64_t count_ = 0, wrong_ = 0;
};

// A connected recorder link over the in-process bridge, with the hotspot on loopback.
class WifiDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    transport::test::use_test_bridge_state();
    recorder = std::make_unique<vtest::RecorderSimulator>(vtest::RecorderSimulatorSetup{});
    bridge = std::make_shared<transport::test::FakeBridge>(*recorder);
    bridge->candidates = {{"AA:01", "KVB-100", -70}};
    bridge->hotspot = &hotspot;
    transport::install_bridge_wire(bridge);
    ASSERT_TRUE(transport::start_scan(scan, clock));
    ASSERT_TRUE(transport::read_scan_candidates(scan, clock));
    auto connected = transport::connect(scan, "AA:01", clock);
    ASSERT_TRUE(connected) << connected.error().message;
    link = std::move(*connected);
    link->journal = [this](std::string_view event, Value fields) {
      std::lock_guard lock(mu);
      journal.emplace_back(std::string(event), std::move(fields));
    };
    reports.job_id = [] { return std::string("job-1"); };
    reports.progress = [this](uint64_t received, uint64_t total) { progress.emplace_back(received, total); };
    reports.transferred = [this](uint64_t received) { transferred = received; };
    reports.file_failed = [this] { file_failed = true; };
  }
  void TearDown() override {
    hotspot.wait_idle();
    link.reset();
    transport::install_bridge_wire(nullptr);
    bridge.reset();  // waits for a transfer the hotspot started meanwhile
  }
  core::Status fetch(uint64_t size, HotspotKnobs knobs = {}, std::optional<uint64_t> listed = std::nullopt) {
    hotspot.add_file("REC", "REC001.wav", size);
    hotspot.set_knobs(knobs);
    transport::DeviceFile file{"f1", "REC", "REC001.wav", listed ? listed : std::optional<uint64_t>(size), 12.0};
    auto done = download_file(*link, sink, file, cancel, reports, Endpoint{"127.0.0.1", hotspot.port()});
    hotspot.wait_idle();
    return done;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [e, f] : journal) out.push_back(e);
    return out;
  }
  static std::string error_of(const core::Status& s) { return s ? std::string("ok") : s.error().message; }

  SimulatedHotspot hotspot;
  transport::test::FastClock clock;
  std::atomic<uint32_t> cancel{0};
  transport::ScanState scan;
  std::unique_ptr<vtest::RecorderSimulator> recorder;
  std::shared_ptr<transport::test::FakeBridge> bridge;
  std::unique_ptr<transport::RecorderLink> link;
  CheckingSink sink;
  DownloadReports reports;
  std::mutex mu;
  std::vector<std::pair<std::string, Value>> journal;
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  std::optional<uint64_t> transferred;
  bool file_failed = false;
};

TEST_F(WifiDownloadTest, FilesOfOneByteOneMebibyteAnd200MebibytesArriveExactly) {
  for (uint64_t size : {uint64_t{1}, uint64_t{1} << 20, uint64_t{200} << 20}) {
    SCOPED_TRACE(size);
    sink = CheckingSink();
    transferred.reset();
    EXPECT_EQ(error_of(fetch(size)), "ok");
    EXPECT_EQ(sink.received_bytes(), size);
    EXPECT_EQ(sink.wrong(), 0u);
    EXPECT_EQ(transferred, size);
    EXPECT_FALSE(link->response_boundary.load());
  }
  const auto e = events();
  EXPECT_EQ(e.front(), "wifi_tcp_connect");
  EXPECT_EQ(e.back(), "wifi_completion_verified");
  for (const auto& [event, fields] : journal) {
    EXPECT_EQ(fields["job_id"], "job-1");
    EXPECT_EQ(fields["session_id"], link->session_id);
  }
}

TEST_F(WifiDownloadTest, EveryBrokenStepEndsTheFileWithItsText) {
  using T = HotspotKnobs::Trailer;
  struct Case {
    const char* what;
    HotspotKnobs knobs;
    std::string error;
  };
  HotspotKnobs split, wrong, sixth, after, early, mismatch, refused, recording, missing;
  split.trailer = T::Split;
  wrong.trailer = T::Wrong;
  sixth.sixth_byte = true;
  after.data_after_trailer = true;
  early.close_early = true;
  mismatch.announced_size = 99'999;
  refused.refuse = true;
  recording.start_recording = true;
  missing.trailer = T::Missing;
  const std::vector<Case> cases = {
      {"a trailer in two reads", split, "ok"},
      {"a wrong trailer byte", wrong, kTrailingDataText},
      {"a sixth trailer byte", sixth, kTrailingDataText},
      {"data after the trailer", after, kExtraDataText},
      {"an early close", early, kClosedEarlyText},
      {"no trailer before the close", missing, kClosedEarlyText},
      {"a size mismatch", mismatch, kSizeMismatchText},
      {"the recorder cannot open the file", refused, kCannotOpenText},
      {"a recording starts on the device", recording, kCaptureBeganText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sink = CheckingSink();
    file_failed = false;
    EXPECT_EQ(error_of(fetch(100'000, c.knobs)), c.error);
    EXPECT_LE(sink.received_bytes(), 100'000u);  // nothing beyond the declared size
    EXPECT_EQ(file_failed, c.knobs.refuse);
    if (c.error != "ok") {
      // The request's response boundary stays open: the link refuses the next command.
      EXPECT_EQ(error_of(transport::ensure_command_ready(*link, cancel)), transport::kUnresolvedBoundaryText);
    }
    TearDown();
    SetUp();
  }
}

TEST_F(WifiDownloadTest, AStallAMissingSizeAndACancel) {
  HotspotKnobs stall;
  stall.stall = true;
  EXPECT_EQ(error_of(fetch(100'000, stall)), kStalledText);  // 30 s on the test's fast clock
  EXPECT_EQ(sink.received_bytes(), 50'000u);

  transport::DeviceFile unsized{"f2", "REC", "REC002.wav", std::nullopt, 1.0};
  const size_t before = events().size();
  EXPECT_EQ(error_of(download_file(*link, sink, unsized, cancel, reports, Endpoint{"127.0.0.1", hotspot.port()})), kNoSizeText);
  unsized.size_bytes = 0;
  EXPECT_EQ(error_of(download_file(*link, sink, unsized, cancel, reports, Endpoint{"127.0.0.1", hotspot.port()})), kNoSizeText);
  EXPECT_EQ(events().size(), before);  // refused before any connection

  // Only the recorder's own address and loopback are ever dialled.
  transport::DeviceFile sized{"f3", "REC", "REC001.wav", 10, 1.0};
  EXPECT_TRUE(error_of(download_file(*link, sink, sized, cancel, reports, Endpoint{"10.1.2.3", 8475}))
                  .starts_with("Recorder Wi-Fi connection failed: "));
  EXPECT_EQ(recorder_endpoint().address, "192.168.200.1");
  EXPECT_EQ(recorder_endpoint().port, 8475);

  TearDown();
  SetUp();
  cancel = 1;
  EXPECT_EQ(error_of(fetch(1'000)), kCanceledText);
}

}  // namespace
}  // namespace external_recorder::wifi

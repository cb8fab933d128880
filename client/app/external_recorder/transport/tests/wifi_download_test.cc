#include "external_recorder/wifi/wifi_download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "core/digest.h"
#include "external_recorder/batches/recorder_access.h"
#include "external_recorder/files/publication.h"
#include "external_recorder/files/receive_job.h"
#include "external_recorder/transport/recorder_link.h"
#include "fake_bridge_support.h"
#include "testing/temp_dir.h"

namespace external_recorder::wifi {
namespace {

using core::json::Value;
using vtest::HotspotKnobs;
using vtest::SimulatedHotspot;

// The receive job's stand-in: counts the bytes and checks each against the simulated file.
class CheckingSink final : public ReceiveSink {
 public:
  core::Status write_chunk(std::span<const uint8_t> bytes) override {
    if (fail_past && count_ + bytes.size() > *fail_past) {
      ++failed_writes_;
      return core::fail("disk full");
    }
    for (size_t i = 0; i < bytes.size(); ++i)
      if (bytes[i] != SimulatedHotspot::content_byte(count_ + i)) ++wrong_;
    count_ += bytes.size();
    return {};
  }
  uint64_t received_bytes() const override { return count_; }
  uint64_t wrong() const { return wrong_; }
  uint64_t failed_writes() const { return failed_writes_; }
  // Apart: the download stores and digests on two threads; the digest side counts what it saw.
  bool digests_apart() const override { return apart; }
  void digest_chunk(std::span<const uint8_t> bytes) override { digested_ += bytes.size(); }
  uint64_t digested() const { return digested_; }

  std::optional<uint64_t> fail_past;  // a write that would bring the count past this fails
  bool apart = false;

 private:
  uint64_t count_ = 0, wrong_ = 0, failed_writes_ = 0, digested_ = 0;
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
  // Digested in the same step as each write, and apart on a thread of its own.
  const std::vector<std::pair<uint64_t, bool>> cases = {
      {1, false}, {uint64_t{1} << 20, false}, {uint64_t{200} << 20, false}, {1, true}, {uint64_t{1} << 20, true}};
  for (const auto& [size, apart] : cases) {
    SCOPED_TRACE(size);
    SCOPED_TRACE(apart);
    sink = CheckingSink();
    sink.apart = apart;
    transferred.reset();
    EXPECT_EQ(error_of(fetch(size)), "ok");
    EXPECT_EQ(sink.received_bytes(), size);
    EXPECT_EQ(sink.digested(), apart ? size : 0);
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

// The program's own sink writes and digests on two threads beside the receiving one: the published
// file and the job's digest both hold every byte in order.
TEST_F(WifiDownloadTest, AReceiveJobGetsEveryByteWrittenAndDigested) {
  vtest::TempDir dir;
  std::filesystem::create_directories(dir.path() / "library");
  for (uint64_t size : {uint64_t{1}, (uint64_t{5} << 20) + 123}) {
    SCOPED_TRACE(size);
    auto job = files::create_receive_job(dir.path() / "data", dir.path() / "library", "REC001.wav", "job-1", std::nullopt);
    ASSERT_TRUE(job) << job.error().message;
    batches::ReceiveJobSink job_sink(**job);
    ASSERT_TRUE(job_sink.digests_apart());
    hotspot.add_file("REC", "REC001.wav", size);
    transport::DeviceFile file{"f1", "REC", "REC001.wav", size, 12.0};
    EXPECT_EQ(error_of(download_file(*link, job_sink, file, cancel, reports, Endpoint{"127.0.0.1", hotspot.port()})), "ok");
    hotspot.wait_idle();
    EXPECT_EQ(job_sink.received_bytes(), size);
    std::string expected(size, '\0');
    for (uint64_t i = 0; i < size; ++i) expected[i] = static_cast<char>(SimulatedHotspot::content_byte(i));
    const std::string digest = core::sha256_hex(expected);
    EXPECT_EQ(files::digest_hex(**job), digest);
    ASSERT_TRUE(files::flush_received_audio(**job));
    auto published = files::publish_received_audio(**job, false);
    ASSERT_TRUE(published) << published.error().message;
    EXPECT_EQ(core::sha256_file_hex(published->audio_path).value_or(""), digest);
    std::filesystem::remove(published->audio_path);
  }
}

// The bytes are stored while the next ones arrive: a failed write still ends the file with the
// sink's own text, nothing is offered to the sink after it, and the file is never verified.
TEST_F(WifiDownloadTest, AFailedWriteEndsTheFileWithItsText) {
  // The first write, one in the middle, the last; with the digest in the same step and apart; and
  // a write that failed before the recorder closed the stream early or stalled, which is still
  // the cause given.
  HotspotKnobs plain, early, stall;
  early.close_early = true;
  stall.stall = true;
  struct Case {
    bool apart;
    uint64_t fail_past;
    HotspotKnobs knobs;
  };
  const uint64_t last = (uint64_t{8} << 20) - 1;
  const std::vector<Case> cases = {
      {false, 0, plain},      {false, 100'000, plain}, {false, last, plain}, {true, 0, plain},
      {true, 100'000, plain}, {true, last, plain},     {false, 0, early},    {true, 100'000, early},
      {true, 100'000, stall},
  };
  for (const auto& [apart, fail_past, knobs] : cases) {
    SCOPED_TRACE(fail_past);
    SCOPED_TRACE(apart);
    SCOPED_TRACE(knobs.close_early);
    sink = CheckingSink();
    sink.fail_past = fail_past;
    sink.apart = apart;
    EXPECT_EQ(error_of(fetch(uint64_t{8} << 20, knobs)), "disk full");
    EXPECT_EQ(sink.failed_writes(), 1u);
    EXPECT_LE(sink.received_bytes(), fail_past);
    EXPECT_LT(sink.received_bytes(), uint64_t{8} << 20);
    EXPECT_EQ(sink.wrong(), 0u);
    const auto e = events();
    EXPECT_EQ(std::count(e.begin(), e.end(), "wifi_completion_verified"), 0);
    EXPECT_EQ(std::count(e.begin(), e.end(), "wifi_trailer"), 0);
    TearDown();
    SetUp();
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

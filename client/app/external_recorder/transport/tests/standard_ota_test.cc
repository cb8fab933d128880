/*
 * Tests the standard over-the-air update from its byte format up to a whole transfer. The first
 * tests check frames, fields, reassembly and coverage counting alone. The session tests then
 * connect a real link over the in-process bridge, and run() sends an image to a simulated recorder
 * that asks for ranges of it. The recorder leads the transfer, so a test shapes it by setting the
 * ranges, the replies and the stray notifications. The simulator keeps what it received and the
 * problems it saw, for comparison with the image.
 */
#include <gtest/gtest.h>

#include <random>

#include "external_recorder/transport/recorder_link.h"
#include "external_recorder/transport/standard_ota/ota_session.h"
#include "fake_bridge_support.h"

namespace external_recorder::transport::standard_ota {
namespace {

using core::json::Value;
using vtest::SimulatedOtaRecorder;

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
// The fixed seed gives the same bytes on each run, so a failure can be repeated. Varied content
// also lets a misplaced block show up in the comparison.
std::vector<uint8_t> random_image(size_t n) {
  std::mt19937 rng(7);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}
template <class T>
std::string error_of(const core::Result<T>& r) {
  return r ? std::string("ok") : r.error().message;
}

TEST(StandardOtaFrames, CrcFramesAndFields) {
  const std::string check = "123456789";
  // This is the standard CRC-32 check value for the digits 1 to 9.
  EXPECT_EQ(crc32(bytes_of(check)), 0xCBF43926u);
  EXPECT_EQ(crc32({}), 0u);
  // A frame is 0x09, the command, 0x80, a two-byte length with the low byte first, then the
  // payload. The single field here takes four bytes: its id 9, the length 1 in two bytes and the
  // value 1.
  EXPECT_EQ(build_frame(kHello, encode_fields({{9, {1}}})),
            (std::vector<uint8_t>{0x09, 0x01, 0x80, 0x04, 0x00, 0x09, 0x01, 0x00, 0x01}));
  // The payload length 14 is one byte of sequence number, four of CRC and nine of data. The CRC
  // 0xCBF43926 goes out low byte first, as 26 39 F4 CB.
  EXPECT_EQ(build_data_frame(255, bytes_of(check)),
            (std::vector<uint8_t>{0x09, 0x0b, 0x80, 14, 0, 255, 0x26, 0x39, 0xF4, 0xCB, '1', '2', '3', '4', '5', '6', '7', '8', '9'}));

  auto fields = parse_fields(bytes_of(SimulatedOtaRecorder::field(1, 0x01020304, 4) + SimulatedOtaRecorder::field(3, 0, 1)));
  ASSERT_TRUE(fields);
  EXPECT_EQ(field_number(*fields, 1, 4).value(), 0x01020304u);
  EXPECT_EQ(error_of(field_number(*fields, 1, 2)), kProtocolFailedText);  // another width
  EXPECT_EQ(error_of(field_number(*fields, 2, 4)), kProtocolFailedText);  // absent
  // A field given twice is refused instead of letting one value win. In the last check below, the
  // field announces five bytes and only one follows.
  const std::string twice = SimulatedOtaRecorder::field(1, 1, 1) + SimulatedOtaRecorder::field(1, 2, 1);
  EXPECT_EQ(error_of(parse_fields(bytes_of(twice))), kProtocolFailedText);
  EXPECT_EQ(error_of(parse_fields(std::vector<uint8_t>{1, 5, 0, 1})), kProtocolFailedText);  // cut value
}

TEST(StandardOtaFrames, ReassemblyJoinsSplitFramesAndRefusesWhatBreaksItsLimits) {
  // The frame is 305 bytes: five of header and 300 of payload. The first piece ends inside the
  // header and the second inside the payload, at byte 203. The third brings the missing 102 bytes
  // and a complete second frame, so two frames come out and 610 bytes are counted.
  const std::string frame = SimulatedOtaRecorder::frame(3, std::string(300, 'x'));
  Reassembly r;
  ASSERT_TRUE(r.feed(bytes_of(frame.substr(0, 3))));
  ASSERT_TRUE(r.feed(bytes_of(frame.substr(3, 200))));
  EXPECT_FALSE(r.next());
  EXPECT_TRUE(r.holds_anything());
  ASSERT_TRUE(r.feed(bytes_of(frame.substr(203) + frame)));
  ASSERT_TRUE(r.next());
  ASSERT_TRUE(r.next());
  EXPECT_FALSE(r.holds_anything());
  EXPECT_EQ(r.received(), 2 * frame.size());

  struct Case {
    const char* what;
    std::vector<std::string> notifications;
  };
  const std::string big(4097, 'x');
  std::vector<std::string> many(65, SimulatedOtaRecorder::frame(6, ""));
  std::vector<std::string> flood(62, std::string(16'000, '\x09'));
  // The explicit length 5 is needed because the literals contain zero bytes, which would otherwise
  // end the string early. In the buffer case the header announces 4,096 bytes, which is allowed,
  // but only 4,000 follow, so the frame stays open. 5 + 4,000 + 12,400 = 16,405 bytes then exceed
  // 16,384.
  const std::vector<Case> cases = {
      {"no 0x80 at offset 2", {std::string("\x09\x03\x81\x00\x00", 5)}},
      {"no 0x09 at the start", {std::string("\x08\x03\x80\x00\x00", 5)}},
      {"a payload over 4096", {SimulatedOtaRecorder::frame(3, big)}},
      {"65 frames queued", many},
      {"a buffer over 16 KiB", {std::string("\x09\x03\x80\x00\x10", 5) + std::string(4000, 'x'), std::string(12'400, 'x')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reassembly fresh;
    core::Status last;
    for (const auto& n : c.notifications)
      if (last = fresh.feed(bytes_of(n)); !last) break;
    EXPECT_EQ(error_of(last), kProtocolFailedText);
  }
}

TEST(StandardOtaFrames, CoverageKeepsOneBitPerImageByte) {
  // One bit per byte makes 4 MiB for this image, and the bound leaves no room for more.
  Coverage c(32u << 20);  // a 32 MiB image
  EXPECT_LE(c.memory_bytes(), (32u << 20) / 8);
  // mark() takes an offset and a length and returns how many bytes are new. After bytes 10 to 109,
  // marking 60 to 159 adds 50, and marking 0 to 63 adds only 0 to 9, for 160 in total.
  EXPECT_EQ(c.mark(10, 100), 100u);
  EXPECT_EQ(c.mark(60, 100), 50u);  // the overlap counts once
  EXPECT_EQ(c.mark(0, 64), 10u);
  EXPECT_EQ(c.covered(), 160u);
  Coverage small(70);
  // Bytes 63 to 69 are the seven that exist; the rest of the requested length is ignored.
  EXPECT_EQ(small.mark(63, 100), 7u);  // clipped at the end of the image
}

// The session against the simulated over-the-air service, through a real recorder link over the
// in-process bridge.
class StandardOtaSession : public ::testing::Test {
 protected:
  void SetUp() override {
    test::use_test_bridge_state();
    recorder = std::make_unique<vtest::RecorderSimulator>(vtest::RecorderSimulatorSetup{});
    bridge = std::make_shared<test::FakeBridge>(*recorder);
    bridge->candidates = {{"AA:01", "KVB-100", -70}};
    install_bridge_wire(bridge);
    ASSERT_TRUE(start_scan(scan, clock));
    ASSERT_TRUE(read_scan_candidates(scan, clock));
    auto connected = connect(scan, "AA:01", clock);
    ASSERT_TRUE(connected) << connected.error().message;
    link = std::move(*connected);
  }
  void TearDown() override {
    link.reset();
    install_bridge_wire(nullptr);
    bridge.reset();
  }
  // Can be called several times in a test. After a completed transfer the recorder normally
  // disconnects, so the old link is dropped and a new one is made from the earlier scan before the
  // next run.
  core::Result<uint64_t> run(vtest::OtaRecorderSetup setup, const std::vector<uint8_t>& image) {
    if (link->session->disconnected.load()) {  // the recorder left after the last run
      link.reset();
      auto connected = connect(scan, "AA:01", clock);
      if (!connected) return std::unexpected(connected.error());
      link = std::move(*connected);
    }
    ota = std::make_unique<SimulatedOtaRecorder>(std::move(setup), image.size());
    // The bridge gets a plain pointer while the fixture owns the simulator, so it has to be set
    // again whenever the simulator is replaced.
    bridge->ota = ota.get();
    auto port = link_ota_port(*link);
    // Progress is appended and not cleared between runs, so a test that checks positions in it
    // should run once.
    return run_frame_session(*port, image, cancel, clock, [this](uint64_t covered, bool done) {
      progress.emplace_back(covered, done);
    });
  }

  test::FastClock clock;
  std::atomic<uint32_t> cancel{0};
  ScanState scan;
  std::unique_ptr<vtest::RecorderSimulator> recorder;
  std::shared_ptr<test::FakeBridge> bridge;
  std::unique_ptr<RecorderLink> link;
  std::unique_ptr<SimulatedOtaRecorder> ota;
  std::vector<std::pair<uint64_t, bool>> progress;
};

TEST_F(StandardOtaSession, TheRecorderDrivesTheTransferAndGetsEveryByteWithSequenceWrap) {
  const auto image = random_image(70'000);
  vtest::OtaRecorderSetup setup;
  setup.packet_size = 200;
  setup.ranges = {{0, 60'000}, {60'000, 10'000}};  // the first needs 300 frames: the number wraps
  auto sent = run(setup, image);
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(*sent, 70'000u);
  EXPECT_EQ(ota->received(), image);
  EXPECT_TRUE(ota->problems().empty()) << ota->problems().front();
  const auto seq = ota->sequences();
  // 60,000 bytes in packets of 200 make 300 frames and the other 10,000 make 50. The first request
  // runs from 0 to 255 and on from 0 to 43, so a number that carried over would make frame 300
  // number 44 instead of 0.
  ASSERT_EQ(seq.size(), 350u);
  EXPECT_EQ(seq[255], 255);
  EXPECT_EQ(seq[256], 0);
  EXPECT_EQ(seq[300], 0);  // the second request starts again at 0
  EXPECT_EQ(progress.back(), (std::pair<uint64_t, bool>{70'000, true}));
  EXPECT_EQ(progress[0], (std::pair<uint64_t, bool>{200, false}));
}

TEST_F(StandardOtaSession, ShortRequestsCarryOnlyTheirBytesAndAReachToTheEndIsValid) {
  const auto image = random_image(10'000);
  vtest::OtaRecorderSetup setup;
  setup.packet_size = 4096;
  // The ranges come out of order, and the first one ends exactly at byte 10,000, the end of the
  // image. With at most 4,096 bytes per frame, 1,000 bytes take one frame and 9,000 take three.
  setup.ranges = {{9'000, 1'000}, {0, 9'000}};
  ASSERT_TRUE(run(setup, image));
  EXPECT_EQ(ota->received(), image);
  EXPECT_EQ(ota->data_frames(), 1u + 3u);
  EXPECT_TRUE(ota->problems().empty());
}

TEST_F(StandardOtaSession, RepeatsAndTheRequestBudgetAreBounded) {
  const auto image = random_image(1'000);
  vtest::OtaRecorderSetup thrice;
  thrice.ranges = {{0, 1'000}, {0, 1'000}, {0, 1'000}};
  EXPECT_EQ(error_of(run(thrice, image)), "ok");

  // Four requests of 1,000 bytes only reach the budget of 4,000 without passing it, so the refusal
  // comes from the fourth repeat of the same range.
  vtest::OtaRecorderSetup four_times = thrice;
  four_times.ranges.push_back({0, 1'000});
  EXPECT_EQ(error_of(run(four_times, image)), kProtocolFailedText);

  // A length of 999 makes a different range, so the repeat limit does not apply. The sum is then
  // 3,999, and two more bytes would bring it to 4,001.
  vtest::OtaRecorderSetup over_budget = thrice;
  over_budget.ranges.push_back({0, 999});  // 3,999 of 4,000
  over_budget.ranges.push_back({0, 2});
  EXPECT_EQ(error_of(run(over_budget, image)), kProtocolFailedText);
}

TEST_F(StandardOtaSession, EachRefusalEndsTheSessionWithItsReason) {
  const auto image = random_image(1'000);
  // Builds a data request by hand with offset, length and flag as fields 1, 2 and 3, so that a
  // case can send values a regular range would not produce.
  const auto request = [](uint64_t offset, uint64_t length, uint64_t flag = 0) {
    return SimulatedOtaRecorder::frame(3, SimulatedOtaRecorder::field(1, offset, 4) + SimulatedOtaRecorder::field(2, length, 4) +
                                              SimulatedOtaRecorder::field(3, flag, 1));
  };
  struct Case {
    const char* what;
    std::function<void(vtest::OtaRecorderSetup&)> tweak;
    std::string error;
  };
  // The changes are applied over one valid range covering the whole image, so each case differs
  // from a good transfer in one point. Offset 1 with length 1,000 ends at 1,001, one byte beyond
  // the image.
  const std::vector<Case> cases = {
      {"hello refused", [](auto& s) { s.hello_result = 5; }, kRejectedText},
      {"not supported", [](auto& s) { s.support = 2; }, kUnsupportedText},
      {"no packet size", [](auto& s) { s.packet_size = 0; }, kUnsupportedText},
      {"image refused", [](auto& s) { s.result = 0; }, kRejectedText},
      {"result before any data", [](auto& s) { s.ranges.clear(); }, kProtocolFailedText},
      {"one byte past the end", [&](auto& s) { s.first_request_override = request(1, 1'000); }, kProtocolFailedText},
      {"an empty request", [&](auto& s) { s.first_request_override = request(0, 0); }, kProtocolFailedText},
      {"a flag not 0", [&](auto& s) { s.first_request_override = request(0, 10, 1); }, kProtocolFailedText},
      {"third byte not 0x80", [](auto& s) { s.first_request_override = std::string("\x09\x03\x81\x00\x00", 5); }, kProtocolFailedText},
      {"an unknown command", [](auto& s) { s.first_request_override = SimulatedOtaRecorder::frame(7, ""); }, kProtocolFailedText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vtest::OtaRecorderSetup setup;
    setup.ranges = {{0, 1'000}};
    c.tweak(setup);
    EXPECT_EQ(error_of(run(setup, image)), c.error);
    // run() reconnects only if the recorder has left, which a refused session need not cause. The
    // fixture is therefore rebuilt so that no case inherits the link of the one before.
    link.reset();
    TearDown();
    SetUp();
  }
}

TEST_F(StandardOtaSession, TheOpenNeedsAUsableCapacity) {
  // A capacity of 19 is a valid number but too small, while a missing or negative one counts as
  // not reported at all. The two situations have different texts.
  bridge->ota_open_reply = Value{{"ota_write_capacity", 19}};
  EXPECT_EQ(error_of(run({}, random_image(10))), kCapacityInsufficientText);
  bridge->ota_open_reply = Value{{"other", 1}};
  EXPECT_EQ(error_of(run({}, random_image(10))), kCapacityUnavailableText);
  bridge->ota_open_reply = Value{{"ota_write_capacity", -4}};
  EXPECT_EQ(error_of(run({}, random_image(10))), kCapacityUnavailableText);
}

TEST_F(StandardOtaSession, TextRepliesDuringTheTransferAreAbsorbedOrFailIt) {
  const auto image = random_image(2'000);
  vtest::OtaRecorderSetup setup;
  setup.ranges = {{0, 1'000}, {1'000, 1'000}};
  bridge->stray_after_ota_write = "TRLM_DEV&BAT&50\r\n";  // kept by the link for itself
  EXPECT_EQ(error_of(run(setup, image)), "ok");
  bridge->stray_after_ota_write = "TRLM_DEV&STE&1\r\n";  // the recorder began recording
  EXPECT_EQ(error_of(run(setup, image)), kProtocolFailedText);
}

TEST_F(StandardOtaSession, AReplyThatBreaksTheFramingFailsWithTheDecodersText) {
  vtest::OtaRecorderSetup setup;
  setup.ranges = {{0, 1'000}};
  // Without a line end the text cannot be split into replies, so it passes the receive limit by
  // one byte. The session passes on that text instead of its general protocol error.
  bridge->stray_after_ota_write = std::string(kMaxReceiveBufferBytes + 1, 'x');
  EXPECT_EQ(error_of(run(setup, random_image(1'000))), kBufferLimitText);
}

// The library's disconnect notice alone does not end the transfer: the recorder still answers
// over the stream, and the transfer runs to its result.
TEST_F(StandardOtaSession, ADisconnectNoticeAloneDoesNotEndTheTransfer) {
  const auto image = random_image(2'000);
  vtest::OtaRecorderSetup setup;
  setup.ranges = {{0, 1'000}, {1'000, 1'000}};
  // Set up by hand instead of through run(), because the test needs its own progress callback.
  ota = std::make_unique<SimulatedOtaRecorder>(setup, image.size());
  bridge->ota = ota.get();
  auto port = link_ota_port(*link);
  auto sent = run_frame_session(*port, image, cancel, clock, [this](uint64_t covered, bool) {
    // The notice is sent from inside the transfer, with 1,800 bytes still to go. A progress step
    // has to land on exactly 200 for it to be sent.
    if (covered == 200) {
      EXPECT_EQ(bridge->notify(7, ""), 1);
    }
  });
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(*sent, 2'000u);
}

TEST_F(StandardOtaSession, CancelAndARecorderThatNeverLeaves) {
  cancel = 1;
  EXPECT_EQ(error_of(run({}, random_image(10))), kCanceledText);
  cancel = 0;
  // The recorder reports success but stays connected. The session waits out the leave limit on the
  // test clock and still returns success, because the result had already arrived.
  vtest::OtaRecorderSetup stays;
  stays.ranges = {{0, 100}};
  stays.leave_after_result = false;
  const auto before = clock.mono_now();
  EXPECT_EQ(error_of(run(stays, random_image(100))), "ok");
  EXPECT_GE(clock.mono_now() - before, kLeaveLimit);
}

}  // namespace
}  // namespace external_recorder::transport::standard_ota

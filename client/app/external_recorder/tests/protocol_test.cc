/*
 * Exercises the recorder text protocol in three ways: decoding one reply, cutting a byte stream
 * into replies, and building outgoing commands. A shared table pairs reply texts with the variant
 * or the exact error text they must give, and a single loop runs it through R::parse. The stream
 * tests keep one buffer across several drain_frames calls, because a reply whose end has not
 * arrived stays there for the next call. The command test compares finished command strings and
 * then probes the argument check at its limits.
 */
#include "external_recorder/transport/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace external_recorder::transport {
namespace {

using R = RecorderReply;
namespace r = reply;

// One row of the table. A row sets `expected` or `error` and leaves the other null. The loop picks
// its branch from `expected` alone, so an error row must carry a non-null `error`, which becomes a
// std::string there.
struct ReplyCase {
  std::string text;
  // A plain function pointer, so the lambdas in the rows cannot capture anything; the wanted reply
  // is built afresh when its row is tested.
  R (*expected)();       // the reply, or
  const char* error;     // the exact error text
};

// Every reply form the recorder sends, its wrong shapes and the field rules.
const std::vector<ReplyCase>& reply_table() {
  // Built once, on the first call, then handed out by reference. Many rows sit on both sides of a
  // boundary: `LIST&10000` is accepted and `LIST&10001` gives kListLimitText;
  // `U&18446744073709551615` fits in 64 bits and one more is out of range. A bad field has two
  // possible outcomes. List counts and file or download sizes fail the parse, while battery,
  // clock, MAC and storage become an Unknown or Unavailable reply, so `BAT&101` still succeeds.
  // Quotes matter too: `DIRS&"Music"` loses them, but the file name in an `F` row keeps them.
  static const std::vector<ReplyCase> cases = {
      {"TRLM_DEV&STE&1", [] { return R{r::RecordingState{true}}; }, nullptr},
      {"TRLM_DEV&STE&0", [] { return R{r::RecordingState{false}}; }, nullptr},
      {"TRLM_DEV&STO", [] { return R{r::RecordingState{false}}; }, nullptr},
      {"TRLM_DEV&STE", nullptr, kMalformedResponseText},
      {"TRLM_DEV&STE&2", nullptr, kMalformedResponseText},
      {"TRLM_DEV&DIRS&\"Music\"", [] { return R{r::DirectoryEntry{"Music"}}; }, nullptr},
      {"TRLM_DEV&DIRS&bad\tname", nullptr, kUnsafeNameText},
      {"TRLM_DEV&DIRS&a&b", nullptr, kMalformedResponseText},
      {"TRLM_DEV&DIRS_SUM&\"12\"", [] { return R{r::DirectoryCount{12}}; }, nullptr},
      {"TRLM_DEV&DIRS_SUM&10001", nullptr, kListLimitText},
      {"TRLM_DEV&F&\"REC\"&a.wav&65&1024", [] { return R{r::FileEntry{"REC", "a.wav", 65, 1024}}; }, nullptr},
      {"TRLM_DEV&F&REC&a.wav&65&1024&9", nullptr, kMalformedResponseText},
      {"TRLM_DEV&F&REC&a.wav&x&1024", nullptr, "Malformed recorder duration"},
      {"TRLM_DEV&F&REC&a.wav&1&", nullptr, "Malformed recorder file size"},
      {"TRLM_DEV&F&REC&\"a.wav\"&1&2", [] { return R{r::FileEntry{"REC", "\"a.wav\"", 1, 2}}; }, nullptr},
      {"TRLM_DEV&LIST&10000", [] { return R{r::FileCount{10000}}; }, nullptr},
      {"TRLM_DEV&LIST&10001", nullptr, kListLimitText},
      {"TRLM_DEV&LIST&-1", nullptr, "Malformed recorder list count"},
      {"TRLM_DEV&LIST", nullptr, kMalformedResponseText},
      {"TRLM_DEV&U&1024", [] { return R{r::BluetoothSendSize{1024}}; }, nullptr},
      {"TRLM_DEV&U&12a", nullptr, "Malformed recorder download size"},
      {"TRLM_DEV&U&ERR", [] { return R{r::SendRefused{}}; }, nullptr},
      {"TRLM_DEV&W&ERR", [] { return R{r::SendRefused{}}; }, nullptr},
      {"TRLM_DEV&W&77", [] { return R{r::WifiSendSize{77}}; }, nullptr},
      {"TRLM_DEV&W&99999999999999999999", nullptr, "Recorder Wi-Fi download size is out of range"},
      {"TRLM_DEV&U&18446744073709551615", [] { return R{r::BluetoothSendSize{UINT64_MAX}}; }, nullptr},
      {"TRLM_DEV&U&18446744073709551616", nullptr, "Recorder download size is out of range"},
      {"TRLM_DEV&U", nullptr, kMalformedResponseText},
      {"TRLM_DEV&SPA&100&200", [] { return R{r::Storage{100, 200}}; }, nullptr},
      {"TRLM_DEV&SPA&200&100", [] { return R{r::StorageUnavailable{}}; }, nullptr},
      {"TRLM_DEV&SPA&0&0", [] { return R{r::StorageUnavailable{}}; }, nullptr},
      {"TRLM_DEV&SPA&x&10", [] { return R{r::StorageUnavailable{}}; }, nullptr},
      {"TRLM_DEV&SPA&1", [] { return R{r::StorageUnavailable{}}; }, nullptr},
      {"TRLM_DEV&STA&REC001.wav", [] { return R{r::CaptureStatus{"REC001.wav"}}; }, nullptr},
      {"TRLM_DEV&STA", [] { return R{r::CaptureStatus{""}}; }, nullptr},
      {"TRLM_DEV&STA&a&b", [] { return R{r::CaptureStatus{"a&b"}}; }, nullptr},
      {"TRLM_DEV&RT&REC1&65", [] { return R{r::CaptureTimer{"REC1", 65}}; }, nullptr},
      {"TRLM_DEV&RT&REC1", [] { return R{r::CaptureTimer{"REC1", std::nullopt}}; }, nullptr},
      {"TRLM_DEV&RT&REC1&+7", [] { return R{r::CaptureTimer{"REC1", 7}}; }, nullptr},
      {"TRLM_DEV&RT&REC1&-7", [] { return R{r::CaptureTimer{"REC1", std::nullopt}}; }, nullptr},
      {"TRLM_DEV&RT&REC1&+", [] { return R{r::CaptureTimer{"REC1", std::nullopt}}; }, nullptr},
      {" \"TRLM_DEV&BAT&87\" ", [] { return R{r::Battery{87}}; }, nullptr},
      {"TRLM_DEV&BAT&100", [] { return R{r::Battery{100}}; }, nullptr},
      {"TRLM_DEV&BAT&101", [] { return R{r::BatteryUnknown{}}; }, nullptr},
      {"TRLM_DEV&BAT&x7", [] { return R{r::BatteryUnknown{}}; }, nullptr},
      {"TRLM_DEV&BAT", [] { return R{r::BatteryUnknown{}}; }, nullptr},
      {"TRLM_DEV&FW& V1.2.3 ", [] { return R{r::Firmware{"V1.2.3"}}; }, nullptr},
      {"TRLM_DEV&FW&", [] { return R{r::FirmwareUnknown{}}; }, nullptr},
      {"TRLM_DEV&FW&a&b", [] { return R{r::FirmwareUnknown{}}; }, nullptr},
      {"TRLM_DEV&WF&2.0", [] { return R{r::WifiFirmware{"2.0"}}; }, nullptr},
      {"TRLM_DEV&WF&TRLM_x", [] { return R{r::WifiFirmwareUnknown{}}; }, nullptr},
      {"TRLM_DEV&CT&2026-01-02 03:04:05", [] { return R{r::Clock{"2026-01-02 03:04:05"}}; }, nullptr},
      {"TRLM_DEV&CT", [] { return R{r::ClockUnknown{}}; }, nullptr},
      {"TRLM_DEV&CT&" + std::string(65, '1'), [] { return R{r::ClockUnknown{}}; }, nullptr},
      {"TRLM_DEV&MAC&a1:b2:c3:d4:e5:f6", [] { return R{r::MacAddress{"A1:B2:C3:D4:E5:F6"}}; }, nullptr},
      {"TRLM_DEV&MAC&a1b2c3d4e5f6", [] { return R{r::MacAddress{"A1:B2:C3:D4:E5:F6"}}; }, nullptr},
      {"TRLM_DEV&MAC&A1-B2-C3-D4-E5-F6", [] { return R{r::MacAddress{"A1:B2:C3:D4:E5:F6"}}; }, nullptr},
      {"TRLM_DEV&MAC&a1:b2:c3", [] { return R{r::MacAddressUnknown{}}; }, nullptr},
      {"TRLM_DEV&MAC&a1b2c3", [] { return R{r::MacAddressUnknown{}}; }, nullptr},
      {"TRLM_DEV&MAC&a1:b2:c3:d4:e5:fg", [] { return R{r::MacAddressUnknown{}}; }, nullptr},
      {"TRLM_DEV&REC&CON", [] { return R{r::RecordMode{false}}; }, nullptr},
      {"TRLM_DEV&REC&CALL", [] { return R{r::RecordMode{true}}; }, nullptr},
      {"TRLM_DEV&REC&X", [] { return R{r::RecordModeUnknown{}}; }, nullptr},
      {"TRLM_DEV&USB&1", [] { return R{r::UsbMode{true}}; }, nullptr},
      {"TRLM_DEV&USB&0", [] { return R{r::UsbMode{false}}; }, nullptr},
      {"TRLM_DEV&USB&2", [] { return R{r::UsbModeUnknown{}}; }, nullptr},
      {"TRLM_DEV&WIFIS&3", [] { return R{r::WifiState{3}}; }, nullptr},
      {"TRLM_DEV&WIFIS&x", [] { return R{r::WifiStateUnknown{}}; }, nullptr},
      {"TRLM_DEV&WIFIS", [] { return R{r::WifiStateUnknown{}}; }, nullptr},
      {"TRLM_DEV&WIFIO", [] { return R{r::HotspotOpened{}}; }, nullptr},
      {"TRLM_DEV&WIFIC", [] { return R{r::HotspotClosed{}}; }, nullptr},
      {"TRLM_DEV&WIFIO&1", nullptr, kMalformedResponseText},
      {"TRLM_DEV&WIFI&Rec-AP&pa&ss ", [] { return R{r::HotspotCredentials{"Rec-AP", "pa&ss "}}; }, nullptr},
      {"\"TRLM_DEV&WIFI&Rec-AP&\"\r\n", [] { return R{r::HotspotCredentials{"Rec-AP", ""}}; }, nullptr},
      {"TRLM_DEV&WIFI&Rec-AP", nullptr, kMalformedCredentialsText},
      {"TRLM_DEV&WIFI&ERR", nullptr, kMalformedCredentialsText},
      {"TRLM_DEV&WIFI&TRLM_AP&pw", nullptr, kUnsafeNameText},
      {"TRLM_DEV&WIFI&AP&p\tw", nullptr, kMalformedCredentialsText},
      {"TRLM_DEV&WIFI&AP&" + std::string(1025, 'p'), nullptr, kMalformedCredentialsText},
      {"\"TRLM_DEV&WIFI&ERR", [] { return R{r::HotspotCredentialsError{}}; }, nullptr},
      {"TRLM_DEV&WIFI", nullptr, kMalformedResponseText},
      {"TRLM_DEV&OFF", [] { return R{r::TransferOff{}}; }, nullptr},
      {"TRLM_DEV&SHUT", [] { return R{r::ShutdownAck{}}; }, nullptr},
      {"TRLM_DEV&SHUT&1", nullptr, kMalformedResponseText},
      {"TRLM_DEV&OTA", [] { return R{r::OtaAccepted{}}; }, nullptr},
      {"TRLM_DEV&OTA&RUN", [] { return R{r::OtaRunning{}}; }, nullptr},
      {"TRLM_DEV&OTA&TIMEOUT", [] { return R{r::OtaTimeout{}}; }, nullptr},
      {"TRLM_DEV&OTA&RUN&1", [] { return R{r::Unrecognised{}}; }, nullptr},
      {"TRLM_DEV&OT&OVER", [] { return R{r::OtaOver{}}; }, nullptr},
      {"TRLM_DEV&OT&ERR", [] { return R{r::OtaError{}}; }, nullptr},
      {"TRLM_DEV&OT", [] { return R{r::Unrecognised{}}; }, nullptr},
      {"TRLM_DEV&OW&ERR", [] { return R{r::OtaWriteError{}}; }, nullptr},
      {"TRLM_DEV&SK&OK", [] { return R{r::AuthAccepted{}}; }, nullptr},
      {"TRLM_DEV&SK&ERR", [] { return R{r::AuthRejected{}}; }, nullptr},
      {"TRLM_DEV&SK", nullptr, kMalformedResponseText},
      {"TRLM_DEV&D", [] { return R{r::DeleteDone{}}; }, nullptr},
      {"TRLM_DEV&D&ERR", [] { return R{r::DeleteFailed{}}; }, nullptr},
      {"TRLM_DEV&D&X", nullptr, kMalformedResponseText},
      {"TRLM_DEV&XYZ&1", [] { return R{r::Unrecognised{}}; }, nullptr},
      {"TRLM_EV&BAT&50", [] { return R{r::Unrecognised{}}; }, nullptr},
      {"TRLM_DEV", nullptr, kMalformedPrefixText},
      {"HELLO&BAT&1", nullptr, kMalformedPrefixText},
      {"TRLM_DEV&BAT&\xff", nullptr, kNotUtf8Text},
  };
  return cases;
}

// Runs each row through the same checks, so a new reply form needs a row and no new test. Extra
// `&` signs depend on the form: in `WIFI&Rec-AP&pa&ss ` the name ends at the next `&` and the
// rest, with its trailing space, is the password, whereas `DIRS&a&b` is malformed.
TEST(RecorderProtocol, EveryReplyFormDecodesToItsVariantOrItsExactError) {
  for (const auto& c : reply_table()) {
    // Names the reply text in any failure below, since the assertions themselves look the same for
    // each row.
    SCOPED_TRACE(c.text);
    auto got = R::parse(c.text);
    if (c.expected != nullptr) {
      const R want = c.expected();
      // Must stop the test here on an error, because the next lines dereference the result.
      ASSERT_TRUE(got.has_value()) << got.error().message;
      // Compared ahead of the full value so that a wrong alternative shows up by its kind; the
      // equality check after it covers the payload, such as 65 against 64 seconds.
      EXPECT_EQ(reply_kind(*got), reply_kind(want));
      EXPECT_TRUE(*got == want);
    } else {
      ASSERT_FALSE(got.has_value()) << reply_kind(*got);
      // The whole message is compared, so changing one word of an error text breaks its row.
      EXPECT_EQ(got.error().message, std::string(c.error));
    }
  }
}

// Follows one buffer through the ways bytes can arrive: a complete reply, a reply split over two
// calls, and two replies with no line end between them.
TEST(RecorderProtocol, DrainFramesReassemblesSplitAndPackedReplies) {
  std::string buffer;
  // A carriage return plus line feed ends the reply, and neither of them ends up in the decoded
  // value.
  auto first = R::drain_frames(buffer, std::string_view("TRLM_DEV&STE&1\r\n"));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_TRUE(first->front() == R{r::RecordingState{true}});

  // Already a well-formed reply for size 1, yet it must wait: without a line end or a following
  // prefix more digits may come. The next chunk `024\n` turns it into 1024.
  auto part = R::drain_frames(buffer, std::string_view("TRLM_DEV&U&1"));
  ASSERT_TRUE(part);
  EXPECT_TRUE(part->empty());
  EXPECT_EQ(buffer, "TRLM_DEV&U&1");
  auto rest = R::drain_frames(buffer, std::string_view("024\n"));
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_TRUE(rest->front() == R{r::BluetoothSendSize{1024}});

  // Gives the packed case a known empty start, whatever the drain before it left behind.
  buffer.clear();
  // With no line end, the second `TRLM_DEV` marks where the first reply stops. The second reply
  // has nothing after it that marks its end, so it stays in the buffer.
  auto packed = R::drain_frames(buffer, std::string_view("TRLM_DEV&OFFTRLM_DEV&SHUT"));
  ASSERT_TRUE(packed);
  ASSERT_EQ(packed->size(), 1u);
  EXPECT_TRUE(packed->front().is<r::TransferOff>());
  EXPECT_EQ(buffer, "TRLM_DEV&SHUT");
  // A chunk holding just a line feed is enough to finish the reply kept from the previous call.
  auto closed = R::drain_frames(buffer, std::string_view("\n"));
  ASSERT_TRUE(closed);
  ASSERT_EQ(closed->size(), 1u);
  EXPECT_TRUE(closed->front().is<r::ShutdownAck>());
  EXPECT_TRUE(buffer.empty());
}

// The first reply, `BAT&5`, is valid but is lost with the call, because the result holds either
// the replies or the error. Callers therefore cannot count on receiving what was decoded before a
// bad reply.
TEST(RecorderProtocol, AFailedReplyDiscardsTheCallsRepliesAndKeepsTheRest) {
  std::string buffer;
  auto got = R::drain_frames(buffer, std::string_view("TRLM_DEV&BAT&5\nTRLM_DEV&SHUT&1\nTRLM_DEV&OF"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, kMalformedResponseText);
  // The bad reply has been taken out, so it cannot fail again on the next call. Its line feed and
  // the unfinished `OF` remain, ready for more bytes.
  EXPECT_EQ(buffer, "\nTRLM_DEV&OF");
}

// The limit is checked against the old size plus the new chunk: 16000 + 500 = 16500 is refused,
// 16000 + 384 = 16384 is accepted and fills the buffer exactly.
TEST(RecorderProtocol, BufferNeverGrowsPastItsLimit) {
  std::string buffer(16'000, 'a');
  auto got = R::drain_frames(buffer, std::string(500, 'b'));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, kBufferLimitText);
  // A refused chunk is not added even in part, so the earlier bytes keep their size.
  EXPECT_EQ(buffer.size(), 16'000u);
  auto exact = R::drain_frames(buffer, std::string(384, 'b'));
  ASSERT_TRUE(exact);
  EXPECT_EQ(buffer.size(), kMaxReceiveBufferBytes);
}

// Sizes in the two OTA commands are padded with zeros to six digits, so 7 becomes `000007`. That
// width also sets the upper limit: 999999 is accepted and 1000000 gives kFirmwareSizeText.
TEST(RecorderProtocol, CommandsAndTheirArgumentCheck) {
  EXPECT_EQ(*ble_ota_size_command(999'999), "TRLM_BLE&OTA&999999");
  EXPECT_EQ(*ble_ota_size_command(7), "TRLM_BLE&OTA&000007");
  EXPECT_EQ(*ble_ota_wifi_size_command(512), "TRLM_BLE&OTA&WIFI&000512");
  EXPECT_EQ(ble_ota_size_command(1'000'000).error().message, kFirmwareSizeText);
  EXPECT_EQ(ble_d_command("REC", "a.wav"), "TRLM_BLE&D&REC&a.wav");
  EXPECT_EQ(*RecorderCommand::list_files("REC"), "TRLM_BLE&LIST&REC");
  EXPECT_EQ(*RecorderCommand::send_file("REC", "a.wav"), "TRLM_BLE&U&REC&a.wav");
  EXPECT_EQ(*RecorderCommand::wifi_send_file("REC", "a.wav"), "TRLM_BLE&W&REC&a.wav");
  EXPECT_EQ(*RecorderCommand::authenticate("0123456789abcdef"), "TRLM_BLE&SK&0123456789abcdef");

  // One value for each refused kind: empty, one byte over 1024, the field separator, a tab, the
  // protocol prefix in mid-text, the delete character, and the control character U+0085 in its
  // two-byte UTF-8 form.
  for (const std::string& bad : {std::string(), std::string(1025, 'x'), std::string("a&b"), std::string("a\tb"),
                                std::string("xTRLM_y"), std::string("a\x7f"), std::string("a\xc2\x85")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(RecorderCommand::check_argument(bad).error().message, kUnsafeNameText);
  }
  // 1024 bytes is still allowed, which together with the 1025 above pins the limit.
  EXPECT_TRUE(RecorderCommand::check_argument(std::string(1024, 'x')));
  // Letters outside ASCII and inner spaces pass, so the check cannot simply reject bytes above
  // 0x7f.
  EXPECT_TRUE(RecorderCommand::check_argument("Zapis\xc3\xa9 01"));
  // Command fields are joined with `&`, so this file name would carry the text of a second
  // command. send_file has to refuse it rather than build the string.
  EXPECT_FALSE(RecorderCommand::send_file("REC", "x&TRLM_BLE&D&REC&y"));
}

}  // namespace
}  // namespace external_recorder::transport

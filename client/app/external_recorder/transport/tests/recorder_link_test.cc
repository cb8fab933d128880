/*
 * Runs the real scan, connect and command functions of the recorder link against a simulated
 * recorder behind an in-process bridge. A test calls start() to build the simulator and install
 * the bridge, then connect_first() to scan and take the first candidate as the fixture's link.
 * Commands then travel over the bridge to the simulator, which can script, drop, hold, delay or
 * split its answers. Failures are compared by their exact text, and ensure_command_ready() often
 * follows to tell whether the link still accepts commands. One connection can be registered at a
 * time, so a test that wants a new session resets the link first.
 */
#include "external_recorder/transport/recorder_link.h"

#include <gtest/gtest.h>

#include <thread>

#include "external_recorder/transport/bridge_events.h"
#include "fake_bridge_support.h"
#include "external_recorder/transport/bluetooth_bridge.h"

namespace external_recorder::transport {
namespace {

using core::json::Value;
using namespace std::chrono_literals;
using test::FakeBridge;

// Three files in two folders, sized at 16,000 bytes per second of audio: 65 s gives 1,040,000
// bytes and 12 s gives 192,000. REC001.wav stands in both folders on purpose, because a duplicate
// is a name repeated within one folder, not across folders.
vtest::RecorderSimulatorSetup two_folders() {
  vtest::RecorderSimulatorSetup setup;
  setup.folders = {{"REC", {{"REC001.wav", 65, 1'040'000}, {"REC002.wav", 12, 192'000}}},
                   {"CALL", {{"REC001.wav", 30, 480'000}}}};
  return setup;
}

// A recorder simulator behind the in-process bridge stand-in, with the verbs the tests use.
class RecorderLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { test::use_test_bridge_state(); }
  // The link goes first, while the bridge it talks through is still installed. Resetting pointers
  // that are already null does nothing, so a test may call this itself between cases and the
  // fixture may still call it again at the end.
  void TearDown() override {
    link.reset();
    install_bridge_wire(nullptr);
    bridge.reset();
  }
  // The bridge works on the simulator passed by reference, which is why a test can change the
  // recorder's behaviour after this call. A second start() replaces that simulator, so TearDown()
  // has to drop the old link and bridge before it.
  void start(vtest::RecorderSimulatorSetup setup) {
    recorder = std::make_unique<vtest::RecorderSimulator>(std::move(setup));
    bridge = std::make_shared<FakeBridge>(*recorder);
    // The headset has the stronger signal (-30 against -70), but recorders sort ahead of other
    // devices, so AA:01 is the front candidate that connect_first() takes.
    bridge->candidates = {{"AA:01", "KVB-100", -70}, {"AA:02", "Headset", -30}};
    install_bridge_wire(bridge);
  }
  // Needs start() before it. It scans anew on each call, so after link.reset() it can be called
  // again and gives a link with a session of its own.
  void connect_first() {
    ASSERT_TRUE(start_scan(scan, clock));
    auto found = read_scan_candidates(scan, clock);
    ASSERT_TRUE(found) << found.error().message;
    auto connected = connect(scan, found->front().id, clock);
    ASSERT_TRUE(connected) << connected.error().message;
    link = std::move(*connected);
  }
  // Success becomes "ok", so a single string comparison covers both outcomes and a mismatch prints
  // the actual error text.
  template <class T>
  std::string error_of(const core::Result<T>& r) {
    return r ? std::string("ok") : r.error().message;
  }

  test::FastClock clock;
  // Shared by the commands of a test: 0 lets them run, and storing 1 cancels those that follow.
  std::atomic<uint32_t> cancel{0};
  ScanState scan;
  // Members are destroyed in reverse order of declaration, so the link goes before the bridge and
  // the bridge before the simulator it refers to.
  std::unique_ptr<vtest::RecorderSimulator> recorder;
  std::shared_ptr<FakeBridge> bridge;
  std::unique_ptr<RecorderLink> link;
};

// Upper and lower case make no difference to what counts as a recorder: KVB-7 (-40) and kvb-12
// (-90) lead, in order of signal. "KV" does not qualify, so its -10 only puts it at the head of
// the rest. B8 and C2 tie at -80 and fall back to the id, and C3, with no signal value, comes
// last.
TEST_F(RecorderLinkTest, ScanOffersRecordersFirstThenSignalThenId) {
  start(two_folders());
  bridge->candidates = {{"C3", "Speaker", std::nullopt}, {"C2", "Phone", -80},     {"C1", "kvb-12", -90},
                        {"C0", "KVB-7", -40},           {"B9", "KV", -10},         {"B8", "Phone 2", -80}};
  ASSERT_TRUE(start_scan(scan, clock));
  auto found = read_scan_candidates(scan, clock);
  ASSERT_TRUE(found) << found.error().message;
  std::vector<std::string> ids;
  for (const auto& c : *found) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"C0", "C1", "B9", "B8", "C2", "C3"}));
  EXPECT_EQ(scan.scan_status["candidate_count"], 6);

  // The bridge's own error text reaches the caller unchanged. An id that no scan offered is
  // answered with the request to scan again.
  bridge->candidates_error = "Bluetooth is off";
  EXPECT_EQ(read_scan_candidates(scan, clock).error().message, "Bluetooth is off");
  EXPECT_EQ(error_of(connect(scan, "ZZ", clock)), kScanAgainText);
}

TEST_F(RecorderLinkTest, ConnectAuthenticatesWithTheRightKeyAndListsFolderByFolder) {
  auto setup = two_folders();
  // Sixteen characters is the longest key the link accepts; the test of unusable keys shows 17
  // being refused.
  setup.binding_key = "0123456789abcdef";
  start(setup);
  connect_first();
  auto listing = authenticate_and_list(*link, "0123456789abcdef", cancel);
  ASSERT_TRUE(listing) << listing.error().message;
  ASSERT_EQ(listing->files.size(), 3u);
  EXPECT_EQ(listing->files[0].directory, "REC");
  EXPECT_EQ(listing->files[2].directory, "CALL");
  EXPECT_EQ(listing->files[2].name, "REC001.wav");  // the same name in another folder
  EXPECT_EQ(listing->files[0].size_bytes, 1'040'000u);
  EXPECT_EQ(listing->files[0].duration_sec, 65.0);
  EXPECT_EQ(listing->files[0].id.size(), 36u);
  EXPECT_FALSE(listing->recording);
  // The key must not appear as plain text in anything sent to the recorder, even when
  // authentication succeeds.
  for (const auto& w : recorder->written()) EXPECT_EQ(w.find("0123456789abcdef"), std::string::npos);

  // File ids are made anew for each listing, so the same recording has another id the second time.
  // An id kept from an earlier listing cannot be used to find the file in a later one.
  auto again = list_files(*link, cancel);
  ASSERT_TRUE(again);
  EXPECT_NE(again->files[0].id, listing->files[0].id);
}

// A rejection is a complete answer, unlike a time-out, so the exchange is closed and the same link
// can try another key and go on to list files.
TEST_F(RecorderLinkTest, AWrongKeyIsRejectedAndTheLinkStaysUsable) {
  auto setup = two_folders();
  setup.binding_key = "right-key";
  start(setup);
  connect_first();
  EXPECT_EQ(error_of(authenticate(*link, "wrong-key", cancel)), kKeyRejectedText);
  EXPECT_EQ(error_of(ensure_command_ready(*link, cancel)), "ok");
  EXPECT_EQ(error_of(authenticate(*link, "right-key", cancel)), "ok");
  EXPECT_TRUE(list_files(*link, cancel));
}

// The word "reset" is refused in any mix of case, as are 17 characters and letters outside ASCII.
// The check runs before the write, which the empty list of written commands at the end proves for
// the whole series.
TEST_F(RecorderLinkTest, UnusableKeysAreRefusedBeforeAnythingIsWritten) {
  start(two_folders());
  connect_first();
  for (const std::string& key : std::vector<std::string>{"reset", "RESET", "ReSeT", std::string(17, 'k'), "", "ключ"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(error_of(authenticate(*link, key, cancel)), kBindingKeyRuleText);
  }
  // "&" separates the fields of a command, as in TRLM_BLE&LIST&REC, so a key containing it would
  // change the command's structure. It is refused with a text of its own.
  EXPECT_EQ(error_of(authenticate(*link, "a&b", cancel)), kUnsafeNameText);
  EXPECT_TRUE(recorder->written().empty());
}

// A thousand folders is the most a listing may have: this one passes, and the 1,001st folder in
// the next test fails. Ten files in each give the 10,000 expected entries, and the last entry
// shows that the folder order is kept.
TEST_F(RecorderLinkTest, ListsAThousandFoldersAndTenThousandFiles) {
  vtest::RecorderSimulatorSetup setup;
  for (int d = 0; d < 1000; ++d) {
    vtest::SimulatedFolder folder{"D" + std::to_string(d), {}};
    for (int f = 0; f < 10; ++f) folder.files.push_back({"F" + std::to_string(f) + ".wav", 1, 100});
    setup.folders.push_back(std::move(folder));
  }
  start(setup);
  connect_first();
  auto listing = list_files(*link, cancel);
  ASSERT_TRUE(listing) << listing.error().message;
  EXPECT_EQ(listing->files.size(), 10'000u);
  EXPECT_EQ(listing->files.back().directory, "D999");
}

TEST_F(RecorderLinkTest, ABrokenListingFailsWithNoPartialList) {
  struct Case {
    const char* name;
    // Receives both the setup, for cases that change the recorder's contents, and a simulator, for
    // cases that script its replies. A case uses one and ignores the other.
    std::function<void(vtest::RecorderSimulatorSetup&, vtest::RecorderSimulator&)> arrange;
    std::string error;
  };
  // The scripted cases replace one command's whole answer. One DIRS line followed by a DIRS_SUM of
  // 2 gives "expected 2, received 1", and one F line followed by a LIST count of 3 gives "expected
  // 3, received 1". In the foreign folder case the count is right, so the folder name alone makes
  // the listing fail.
  const std::vector<Case> cases = {
      {"a 1,001st folder",
       [](auto& s, auto&) {
         s.folders.clear();
         for (int d = 0; d < 1001; ++d) s.folders.push_back({"D" + std::to_string(d), {}});
       },
       "Duplicate directory or recorder directory limit exceeded"},
      {"a folder named twice", [](auto& s, auto&) { s.folders.push_back(s.folders[0]); },
       "Duplicate directory or recorder directory limit exceeded"},
      {"a file named twice", [](auto& s, auto&) { s.folders[0].files.push_back(s.folders[0].files[0]); },
       "Duplicate file or recorder file limit exceeded"},
      {"a folder count mismatch",
       [](auto&, auto& r) { r.script("TRLM_BLE&LIST_DIRS", {"TRLM_DEV&DIRS&REC", "TRLM_DEV&DIRS_SUM&2"}); },
       "Incomplete directory list: expected 2, received 1"},
      {"a file count mismatch",
       [](auto&, auto& r) { r.script("TRLM_BLE&LIST&REC", {"TRLM_DEV&F&REC&a.wav&1&2", "TRLM_DEV&LIST&3"}); },
       "Incomplete file list: expected 3, received 1"},
      {"a file of a foreign folder",
       [](auto&, auto& r) { r.script("TRLM_BLE&LIST&REC", {"TRLM_DEV&F&CALL&a.wav&1&2", "TRLM_DEV&LIST&1"}); },
       "Recorder file belongs to an unexpected directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto setup = two_folders();
    // A case is arranged twice because its two kinds of change are needed at different times. The
    // first call alters the setup before start() copies it, and its scripts go to this throwaway
    // simulator. The second call puts the scripts on the real recorder, and its change to the
    // local setup no longer reaches anything.
    vtest::RecorderSimulator probe(setup);
    c.arrange(setup, probe);
    start(setup);
    c.arrange(setup, *recorder);
    connect_first();
    auto listing = list_files(*link, cancel);
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error().message, c.error);
    // The link must be gone before the next case connects, or that connection would be refused as
    // a second one.
    TearDown();
  }
}

// An exchange without an answer stays unresolved, and from then on the link refuses commands of
// other kinds too, though the recorder would still answer them. Only the first call reports the
// time-out itself; the later ones report the unresolved boundary.
TEST_F(RecorderLinkTest, ATimedOutExchangeBlocksEveryCommandUntilReconnect) {
  start(two_folders());
  connect_first();
  recorder->drop_answers_of("TRLM_BLE&STE");
  EXPECT_EQ(error_of(check_recording_state(*link, cancel)), kResponseTimedOutText);
  EXPECT_EQ(error_of(list_files(*link, cancel)), kUnresolvedBoundaryText);
  EXPECT_EQ(error_of(read_storage(*link, cancel)), kUnresolvedBoundaryText);
  EXPECT_EQ(error_of(query_device_info(*link, DeviceValueKind::Battery, cancel)),
            kUnresolvedBoundaryText);

  // A new connection is a fresh link.
  recorder->restore_answers_of("TRLM_BLE&STE");
  // The block belongs to the old link, so restoring the answers is not enough. The old link is
  // dropped before connecting because a registered connection would refuse the new one.
  link.reset();
  connect_first();
  EXPECT_TRUE(list_files(*link, cancel));
}

// For these reads a missing answer is a normal outcome: the result succeeds and holds
// StorageUnknown or an empty optional. Neither time-out leaves an unresolved boundary, so the
// listing and the firmware read still work.
TEST_F(RecorderLinkTest, StorageAndDeviceInformationTimeOutsBlockNothingElse) {
  start(two_folders());
  connect_first();
  recorder->drop_answers_of("TRLM_BLE&SPACE");
  recorder->drop_answers_of("TRLM_BLE&BAT");
  auto storage = read_storage(*link, cancel);
  ASSERT_TRUE(storage);
  EXPECT_TRUE(std::holds_alternative<service::StorageUnknown>(*storage));
  auto battery = query_device_info(*link, DeviceValueKind::Battery, cancel);
  ASSERT_TRUE(battery);
  EXPECT_FALSE(battery->has_value());
  EXPECT_TRUE(list_files(*link, cancel));
  auto firmware = read_firmware_version(*link, false, cancel);
  ASSERT_TRUE(firmware) << firmware.error().message;
  EXPECT_EQ(*firmware, "V1.4.2");
}

TEST_F(RecorderLinkTest, DeviceValuesAndStorageArriveThroughTheirSlots) {
  auto setup = two_folders();
  setup.record_mode = "CALL";
  setup.battery = "101";
  start(setup);
  connect_first();
  auto storage = read_storage(*link, cancel);
  ASSERT_TRUE(storage);
  const auto* known = std::get_if<service::StorageKnown>(&*storage);
  ASSERT_NE(known, nullptr);
  EXPECT_EQ(known->free_mb, 1'500u);
  EXPECT_EQ(service::storage_value(*storage)["used_mb"], 2'500);
  // There are two layers to unwrap: the outer result says whether the query ran, the inner
  // optional whether the recorder gave a value. Record mode is held as a bool, true for "CALL",
  // while the address below is held as text.
  auto mode = query_device_info(*link, DeviceValueKind::RecordMode, cancel);
  ASSERT_TRUE(mode && mode->has_value());
  EXPECT_EQ(std::get<bool>(**mode), true);
  auto mac = query_device_info(*link, DeviceValueKind::Mac, cancel);
  ASSERT_TRUE(mac && mac->has_value());
  EXPECT_EQ(std::get<std::string>(**mac), "A1:B2:C3:D4:E5:F6");
  auto battery = query_device_info(*link, DeviceValueKind::Battery, cancel);  // 101: not reported
  ASSERT_TRUE(battery);
  EXPECT_FALSE(battery->has_value());
  EXPECT_EQ(error_of(ensure_command_ready(*link, cancel)), "ok");
}

// A "not reported" answers whatever read is waiting, whatever kind it names: the firmware read
// that follows a timed-out battery read takes the battery's late no-value answer as its own,
// while a late value of another kind is dropped and the read waits for its own.
TEST_F(RecorderLinkTest, ALateUnknownAnswerEndsTheWaitingReadAndALateValueIsDropped) {
  auto setup = two_folders();
  setup.battery = "x7";  // the recorder's "not reported"
  start(setup);
  connect_first();
  // The held answer reaches the link after the battery read has given up, so the next read is the
  // one that meets it.
  recorder->hold_answer_of("TRLM_BLE&BAT");
  auto battery = query_device_info(*link, DeviceValueKind::Battery, cancel);
  ASSERT_TRUE(battery);
  EXPECT_FALSE(battery->has_value());
  recorder->set_reply_delay(30ms);  // the firmware's own answer comes well after the late one
  EXPECT_EQ(error_of(read_firmware_version(*link, false, cancel)), "The recorder did not report the firmware version");
  EXPECT_EQ(error_of(ensure_command_ready(*link, cancel)), "ok");

  // The delay goes back to zero for the MAC query and returns to 30 ms for the firmware read. The
  // held MAC answer therefore arrives first, is dropped because it carries a value of another
  // kind, and the firmware read still gets V1.4.2.
  recorder->set_reply_delay(0ms);
  recorder->hold_answer_of("TRLM_BLE&MAC");
  auto mac = query_device_info(*link, DeviceValueKind::Mac, cancel);
  ASSERT_TRUE(mac);
  EXPECT_FALSE(mac->has_value());
  recorder->set_reply_delay(30ms);
  auto firmware = read_firmware_version(*link, false, cancel);
  ASSERT_TRUE(firmware) << firmware.error().message;
  EXPECT_EQ(*firmware, "V1.4.2");
}

TEST_F(RecorderLinkTest, SplitRepliesAreReassembledAndACanceledOperationWritesNothing) {
  start(two_folders());
  connect_first();
  // Three bytes per notification is shorter than any reply, so each line has to be joined from
  // several pieces before it can be parsed.
  recorder->set_chunk_bytes(3);
  auto listing = list_files(*link, cancel);
  ASSERT_TRUE(listing) << listing.error().message;
  EXPECT_EQ(listing->files.size(), 3u);
  const size_t written = recorder->written().size();
  // The flag is looked at before the command is written. The unchanged count of written commands
  // shows that the recorder never saw the canceled listing.
  cancel.store(1);
  EXPECT_EQ(error_of(list_files(*link, cancel)), kCanceledCommandText);
  EXPECT_EQ(recorder->written().size(), written);
}

TEST_F(RecorderLinkTest, RecordingRecorderIsNotListed) {
  auto setup = two_folders();
  setup.recording = true;
  start(setup);
  connect_first();
  EXPECT_EQ(error_of(list_files(*link, cancel)), kStillRecordingText);
  // The connection's listing reports the capture instead of refusing it.
  auto listed = authenticate_and_list(*link, std::nullopt, cancel);
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_TRUE(listed->recording);
  EXPECT_EQ(listed->files.size(), 3u);
}

TEST_F(RecorderLinkTest, HotspotCredentialsAreReadAndNeverJournalled) {
  start(two_folders());
  connect_first();
  std::vector<std::string> journal;
  // Event name and fields are joined into one string, so the searches below cover both. The
  // capture is by reference, so the test reads what the link appended.
  link->journal = [&](std::string_view event, Value fields) {
    journal.push_back(std::string(event) + core::json::write_compact(fields));
  };
  auto credentials = read_hotspot_credentials(*link, cancel);
  ASSERT_TRUE(credentials) << credentials.error().message;
  EXPECT_EQ(credentials->network_name, "KVB-AP");
  EXPECT_EQ(credentials->password, "hotspot pass");
  // Pinning the number of lines keeps the loop below from passing on an empty journal.
  ASSERT_EQ(journal.size(), 2u);
  for (const auto& line : journal) {
    EXPECT_EQ(line.find("hotspot pass"), std::string::npos);
    EXPECT_EQ(line.find("KVB-AP"), std::string::npos);
  }
}

// On a quiet link the shutdown journals one boundary event, leaves nothing waiting in the ingress
// and keeps the link ready for commands. When the answer to the shutdown is missing, the outcome
// is the same as for a timed-out command: the link is blocked.
TEST_F(RecorderLinkTest, ATransferShutdownSettlesOnceTheLinkIsQuiet) {
  start(two_folders());
  connect_first();
  std::vector<std::string> journal;
  link->journal = [&](std::string_view event, Value) { journal.emplace_back(event); };
  EXPECT_EQ(error_of(settle_transfer_shutdown(*link)), "ok");
  EXPECT_EQ(journal, (std::vector<std::string>{"transfer_stop_boundary"}));
  EXPECT_EQ(error_of(ensure_command_ready(*link, cancel)), "ok");
  auto drained = ingress_drained(*link);
  ASSERT_TRUE(drained);
  EXPECT_TRUE(*drained);

  recorder->drop_answers_of("TRLM_BLE&SHUT");
  EXPECT_EQ(error_of(settle_transfer_shutdown(*link)), "Recorder transfer shutdown was not acknowledged or did not settle");
  EXPECT_EQ(error_of(ensure_command_ready(*link, cancel)), kUnresolvedBoundaryText);
}

// --- the bridge's own limits -------------------------------------------------------------------

TEST_F(RecorderLinkTest, AReplyAfterTheTimeOutIsDroppedAndTheRequestCancelled) {
  start(two_folders());
  // Neither request gets a reply. The failed start is reported as a permission problem, while the
  // failed stop names the operation that timed out. Both requests are cancelled at the bridge,
  // which gives the two ids checked below.
  bridge->silent_ops = {"scanStart", "scanStop"};
  EXPECT_EQ(error_of(start_scan(scan, clock)), kScanPermissionText);
  EXPECT_EQ(error_of(stop_scan(scan, clock)), "Bluetooth scanStop timed out");
  const auto cancelled = bridge->cancelled();
  ASSERT_EQ(cancelled.size(), 2u);
  const std::string late = "null";
  // The late reply to the first request is taken with 1, its four bytes being the text null. No
  // caller waits for that id any more, and the reply must not leave an entry behind in the waiting
  // table.
  EXPECT_EQ(on_bridge_event(1, cancelled[0], 0, 1, reinterpret_cast<const uint8_t*>(late.data()), 4), 1);
  EXPECT_TRUE(external_recorder::transport::shared_bluetooth_bridge().waiting.empty());
}

TEST_F(RecorderLinkTest, RequestsOverTheBridgeLimitAreRefused) {
  start(two_folders());
  const std::string head = R"({"command":")";
  const std::string tail = R"(","op":"write"})";
  // Head, filler and tail together make a request of exactly the permitted size. One more "x" puts
  // it one byte over, so the two calls pin the limit from both sides.
  const std::string fits(kMaxBridgePayloadBytes - head.size() - tail.size(), 'x');
  EXPECT_TRUE(submit_bridge_request(0, Value{{"command", fits}, {"op", "write"}}));
  EXPECT_EQ(error_of(submit_bridge_request(0, Value{{"command", fits + "x"}, {"op", "write"}})), kRequestTooLargeText);
}

TEST_F(RecorderLinkTest, QueueOverflowOversizedAndUnknownEventsFailTheSession) {
  start(two_folders());
  connect_first();
  // No command is reading, so nothing empties the queue. It holds 256 notifications, and the next
  // one is refused with 0 and marks the session as failed.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(bridge->notify(3, "TRLM_DEV&XYZ\n"), 1) << i;
  EXPECT_EQ(bridge->notify(3, "TRLM_DEV&XYZ\n"), 0);  // the 257th
  EXPECT_EQ(error_of(ensure_command_ready(*link, cancel)), kUnresolvedBoundaryText);
  EXPECT_EQ(error_of(link_failure(*link)), kSessionOverflowText);

  // A failure stays with its session, so each block below starts from a new link. An event one
  // byte too large and an event of unknown kind 9 end in the same text as the full queue.
  link.reset();
  connect_first();
  EXPECT_EQ(bridge->notify(3, std::string(kMaxBridgePayloadBytes + 1, 'x')), 0);
  EXPECT_EQ(error_of(link_failure(*link)), kSessionOverflowText);

  link.reset();
  connect_first();
  EXPECT_EQ(bridge->notify(9, "x"), 0);
  EXPECT_EQ(error_of(link_failure(*link)), kSessionOverflowText);

  // Only the first failure text a session reports is kept.
  link.reset();
  connect_first();
  EXPECT_EQ(bridge->notify(5, "first"), 1);
  EXPECT_EQ(bridge->notify(5, "second"), 1);
  EXPECT_EQ(error_of(link_failure(*link)), "first");
  // A later event the bridge cannot route raises its own flag: the link still names its own
  // failure, the session check the routing one.
  EXPECT_EQ(bridge->notify(3, std::string(kMaxBridgePayloadBytes + 1, 'x')), 0);
  EXPECT_EQ(error_of(link_failure(*link)), "first");
  EXPECT_EQ(error_of(session_failure(*link)), kSessionOverflowText);
}

// Contention on the ingress lock (a quiet check holds it for an instant) marked the session
// failed and lost the notification; the callback now waits the instant out.
TEST_F(RecorderLinkTest, IngressContentionIsNoSessionFailure) {
  start(two_folders());
  connect_first();
  // Starts at a value different from both 0 and 1, the two answers notify() gives in these tests.
  int32_t taken = -1;
  std::thread library;
  {
    auto held = link->session->ingress_mu.lock();
    ASSERT_TRUE(held);
    // The callback needs the lock that this thread holds, so it can finish only once the block
    // ends and releases it. The sleep gives it time to start waiting.
    library = std::thread([&] { taken = bridge->notify(3, "TRLM_DEV&STE&0\n"); });
    std::this_thread::sleep_for(20ms);
  }
  // Joining inside the block would deadlock, as the callback would wait for a lock this thread
  // still holds.
  library.join();
  EXPECT_EQ(taken, 1);
  EXPECT_FALSE(link->session->failed.load());
  // Reading the reply shows that the notification was queued and not merely acknowledged.
  auto read = next_reply(*link, 100ms);
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_TRUE(std::holds_alternative<RecorderReply>(*read));
}

TEST_F(RecorderLinkTest, ASecondConnectionIsRefusedWhileOneIsRegistered) {
  start(two_folders());
  connect_first();
  // The scan results are read again so that AA:02 is a current candidate and the refusal can only
  // come from the connection already registered.
  ASSERT_TRUE(read_scan_candidates(scan, clock));
  EXPECT_EQ(error_of(connect(scan, "AA:02", clock)), kAlreadyConnectedText);
  link.reset();
  // The returned link is a temporary, so this second connection ends with the statement.
  EXPECT_TRUE(connect(scan, "AA:02", clock));
}

}  // namespace
}  // namespace external_recorder::transport

// The library's commands, gates and session rules through its C interface, on a bus the test
// describes. The fake's clock moves only while the library waits, so its 10- and 45-second waits
// end at once.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "recorder_descriptors.h"
#include "vesperlyn_usb_fake.h"

namespace {

using nlohmann::json;

constexpr uint32_t kPort = 0x01120000;

json normal_recorder(uint64_t registry, bool mounted = false, uint32_t port = kPort) {
  return {{"registry", registry},
          {"port", port},
          {"vendor", 0x10D6},
          {"product", 0xB00B},
          {"serial", "0.01"},
          {"product_name", "MSC Sample"},
          {"device_descriptor", usb_test::hex(usb_test::device_descriptor(false))},
          {"config_descriptor", usb_test::hex(usb_test::config_descriptor(false))},
          {"accessible", true},
          {"volume",
           {{"bsd", "sdb"}, {"capacity", 536870912}, {"volume_bsd", "sdb1"}, {"volume_uuid", "4F2A-11C0"}, {"mounted", mounted}}}};
}

json loader(uint64_t registry, uint32_t port = kPort) {
  return {{"registry", registry},
          {"port", port},
          {"vendor", 0x10D6},
          {"product", 0x10D6},
          {"serial", nullptr},
          {"product_name", nullptr},
          {"device_descriptor", usb_test::hex(usb_test::device_descriptor(true))},
          {"config_descriptor", usb_test::hex(usb_test::config_descriptor(true))},
          {"volume", nullptr}};
}

// Echoes what was sent last; a first byte 0xEE restarts the recorder as its loader.
struct EchoRecorder {
  std::vector<uint8_t> last;
  int transfers = 0;
  bool short_reads = false;
  static int32_t handle(void* context, int32_t direction, uint8_t* buffer, size_t length) {
    auto* self = static_cast<EchoRecorder*>(context);
    ++self->transfers;
    if (direction == 1) {
      std::memset(buffer, 0, length);
      std::memcpy(buffer, self->last.data(), std::min(length, self->last.size()));
      return self->short_reads ? static_cast<int32_t>(length - 1) : static_cast<int32_t>(length);
    }
    self->last.assign(buffer, buffer + length);
    if (length > 0 && buffer[0] == 0xEE) ql_usb_fake_set_bus(json::array({loader(77)}).dump().c_str());
    return static_cast<int32_t>(length);
  }
};

class UsbLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    ql_usb_fake_reset();
    bus({normal_recorder(1001)});
    ql_usb_fake_set_io_handler(&EchoRecorder::handle, &recorder);
  }
  void TearDown() override { ql_usb_fake_reset(); }

  static void bus(const std::vector<json>& devices) { ASSERT_EQ(ql_usb_fake_set_bus(json(devices).dump().c_str()), 0); }
  static json call(const char* command, const json& args = json::object()) {
    char* text = ql_usb_call(command, args.dump().c_str());
    EXPECT_NE(text, nullptr);
    json reply = json::parse(text);
    ql_usb_free(text);
    return reply;
  }
  // status, select the one recorder, authorize: the state the firmware path opens from.
  json authorised() {
    const json status = call("status");
    EXPECT_EQ(status["devices"].size(), 1u);
    device_id = status["devices"][0]["id"].get<std::string>();
    const json selected = call("select", {{"device_id", device_id}});
    session_id = selected["session_id"].get<std::string>();
    return call("authorize");
  }
  json open() { return call("open", {{"device_id", device_id}, {"session_id", session_id}}); }
  static int32_t send(std::vector<uint8_t> bytes) { return ql_usb_io(0, bytes.data(), bytes.size()); }

  EchoRecorder recorder;
  std::string device_id, session_id;
};

TEST_F(UsbLibrary, NoBusAnswersSupportedWithNoDevices) {
  bus({});
  const json status = call("status");
  EXPECT_EQ(status, (json{{"supported", true}, {"authorization", "not_requested"}, {"reason", "usb_authorization_required"},
                          {"devices", json::array()}, {"selected_device_id", nullptr}, {"session_id", nullptr}}));
}

TEST_F(UsbLibrary, GatesAnswerBeforeAnyCommand) {
  ql_usb_fake_set_platform(1);
  EXPECT_EQ(call("status"), (json{{"supported", false}, {"authorization", "unavailable"}, {"reason", "usb_os_version_unsupported"},
                                  {"devices", json::array()}, {"selected_device_id", nullptr}, {"session_id", nullptr}}));
  EXPECT_EQ(call("select"), (json{{"error", "usb_os_version_unsupported"}}));
  uint8_t byte = 0;
  EXPECT_EQ(ql_usb_io(0, &byte, 1), -1);

  // A recorder whose device node is closed to this user: the udev rule is missing.
  ql_usb_fake_set_platform(0);
  json closed = normal_recorder(1001);
  closed["accessible"] = false;
  bus({closed});
  const json status = call("status");
  EXPECT_EQ(status["supported"], true);
  EXPECT_EQ(status["authorization"], "provisioning_required");
  EXPECT_EQ(status["reason"], "usb_provisioning_required");
  EXPECT_TRUE(status["devices"].empty());
  for (const char* command : {"select", "binding", "authorize", "open", "rom", "release", "verify", "cancel"})
    EXPECT_EQ(call(command), (json{{"error", "usb_provisioning_required"}})) << command;
}

TEST_F(UsbLibrary, UnknownWordsAndBadArguments) {
  EXPECT_EQ(call("Status"), (json{{"error", "usb_transport_failed"}}));
  EXPECT_EQ(call("reboot"), (json{{"error", "usb_transport_failed"}}));
  char* reply = ql_usb_call("select", "[\"not an object\"");
  EXPECT_EQ(json::parse(reply), (json{{"error", "usb_device_required"}}));
  ql_usb_free(reply);
  ql_usb_free(nullptr);
  EXPECT_EQ(call("binding"), (json{{"error", "usb_device_required"}}));
  EXPECT_EQ(call("verify", json::array()), (json{{"normal_return_verified", false}}));
}

TEST_F(UsbLibrary, WholeFirmwareSessionFromSelectToNormalReturn) {
  const json status = call("status");
  ASSERT_EQ(status["devices"].size(), 1u);
  EXPECT_EQ(status["devices"][0]["attached"], 0);
  EXPECT_EQ(status["devices"][0]["mode"], "msc");
  const json after = authorised();
  EXPECT_EQ(after["authorization"], "attached");
  EXPECT_EQ(after["reason"], "ready");
  EXPECT_EQ(after["devices"][0]["attached"], 1);
  const json record = call("binding");
  EXPECT_EQ(record["port"], kPort);
  EXPECT_EQ(record["volume_uuid"], "4F2A-11C0");
  EXPECT_EQ(record["mounted"], 0);

  EXPECT_EQ(open(), json::object());
  EXPECT_EQ(call("status")["authorization"], "open");
  EXPECT_EQ(send({1, 2, 3}), 0);
  std::vector<uint8_t> in(3);
  EXPECT_EQ(ql_usb_io(1, in.data(), in.size()), 0);
  EXPECT_EQ(in, (std::vector<uint8_t>{1, 2, 3}));

  // The restart command: the recorder comes back as its loader at the same port.
  EXPECT_EQ(send({0xEE}), 0);
  EXPECT_EQ(call("rom"), json::object());
  EXPECT_EQ(ql_usb_fake_open_sessions(), 1);
  EXPECT_EQ(send({9}), 0);

  EXPECT_EQ(call("release"), (json{{"normal_return_verified", false}}));
  EXPECT_EQ(ql_usb_fake_open_sessions(), 0);
  EXPECT_EQ(call("status")["reason"], "usb_release_required");
  // Back in its mass-storage form, re-enumerated with a new registry id, its volume mounted.
  bus({normal_recorder(1002, true)});
  EXPECT_EQ(call("verify", record), (json{{"normal_return_verified", true}}));
  json moved = record;
  moved["capacity"] = 1;
  EXPECT_EQ(call("verify", moved), (json{{"normal_return_verified", false}}));
  EXPECT_EQ(call("cancel"), json::object());
  EXPECT_EQ(call("status")["authorization"], "not_requested");
  EXPECT_EQ(call("binding"), record);
}

TEST_F(UsbLibrary, RefusalsKeepTheOrderOfOneOperation) {
  authorised();
  EXPECT_EQ(call("select", {{"device_id", device_id}}), (json{{"error", "firmware_upgrade_operation_in_progress"}}));
  EXPECT_EQ(call("authorize"), (json{{"error", "usb_device_required"}}));
  EXPECT_EQ(call("open", {{"device_id", device_id}, {"session_id", "other"}}), (json{{"error", "usb_device_changed"}}));
  uint8_t byte = 0;
  EXPECT_EQ(ql_usb_io(0, &byte, 1), -1) << "no session yet";
  ASSERT_EQ(open(), json::object());
  EXPECT_EQ(call("cancel"), (json{{"error", "firmware_upgrade_operation_in_progress"}}));
  EXPECT_EQ(open(), (json{{"error", "usb_device_changed"}})) << "already active";
  std::vector<uint8_t> big(4097);
  EXPECT_EQ(ql_usb_io(0, big.data(), 0), -1);
  EXPECT_EQ(ql_usb_io(0, big.data(), 4097), -1);
  EXPECT_EQ(ql_usb_io(0, big.data(), 4096), 0);
  recorder.short_reads = true;
  EXPECT_EQ(ql_usb_io(1, big.data(), 16), -1);
  EXPECT_EQ(recorder.transfers, 2) << "refused lengths never reach the bus";
}

TEST_F(UsbLibrary, ReplugMakesANewSessionAndTheOldOneIsRefused) {
  authorised();
  bus({});
  const json unplugged = call("status");
  EXPECT_EQ(unplugged["authorization"], "awaiting_attachment");
  EXPECT_EQ(unplugged["reason"], "usb_attachment_required");
  EXPECT_NE(unplugged["session_id"], session_id);
  ASSERT_EQ(unplugged["devices"].size(), 1u) << "the selected recorder keeps its entry";
  EXPECT_EQ(unplugged["devices"][0]["attached"], 0);
  bus({normal_recorder(1001)});
  EXPECT_EQ(open(), (json{{"error", "usb_device_changed"}}));
}

TEST_F(UsbLibrary, OpenFailuresGiveTheirCodes) {
  // Mounted volume: the mass-storage form is not opened while the system uses it.
  bus({normal_recorder(1001, true)});
  authorised();
  EXPECT_EQ(open(), (json{{"error", "usb_attachment_required"}}));
  EXPECT_EQ(open(), (json{{"error", "usb_device_changed"}})) << "cancelled until a new select";

  ql_usb_fake_reset();
  bus({normal_recorder(1001)});
  authorised();
  ql_usb_fake_set_open_refused(1);
  EXPECT_EQ(open(), (json{{"error", "usb_authorization_failed"}}));
  EXPECT_EQ(call("status")["authorization"], "failed");

  // The device opened but no longer matches its descriptors: closed again, a release and not
  // a refused authorisation.
  ql_usb_fake_reset();
  bus({normal_recorder(1001)});
  authorised();
  const json reason_before = call("status")["reason"];
  ql_usb_fake_set_open_changed(1);
  EXPECT_EQ(open(), (json{{"error", "usb_device_changed"}}));
  const json changed = call("status");
  EXPECT_EQ(changed["authorization"], "releasing");
  EXPECT_EQ(changed["reason"], reason_before);
  EXPECT_EQ(ql_usb_fake_open_sessions(), 0);

  // The loader never comes back within its 45 seconds; two loaders at the port are ambiguous.
  ql_usb_fake_reset();
  bus({normal_recorder(1001)});
  ql_usb_fake_set_io_handler(&EchoRecorder::handle, &recorder);
  authorised();
  ASSERT_EQ(open(), json::object());
  EXPECT_EQ(call("rom"), (json{{"error", "usb_attachment_required"}}));
  bus({loader(70), loader(71)});
  EXPECT_EQ(call("rom"), (json{{"error", "usb_device_ambiguous"}}));
  bus({loader(70, kPort + 1)});
  EXPECT_EQ(call("rom"), (json{{"error", "usb_attachment_required"}})) << "another port is another device";
}

// A refused open ends the attempt in either mode: the authorisation failed, and nothing opens
// again until a new select.
TEST_F(UsbLibrary, ARefusedOpenFailsTheAuthorisationAndEndsTheAttempt) {
  struct Case {
    const char* what;
    std::function<json()> refused_open;
  };
  const std::vector<Case> cases = {
      {"the system refuses the open",
       [this] {
         ql_usb_fake_set_open_refused(1);
         const json reply = open();
         ql_usb_fake_set_open_refused(0);
         return reply;
       }},
      {"the recorder is unplugged while it opens",
       [this] {
         ql_usb_fake_hold_opens(1);
         json reply;
         std::thread opening([&] { reply = open(); });
         while (ql_usb_fake_held_opens() != 1) std::this_thread::yield();
         bus({});
         ql_usb_fake_hold_opens(0);
         opening.join();
         bus({normal_recorder(1001)});
         return reply;
       }},
      {"the system refuses the loader's open",
       [this] {
         EXPECT_EQ(open(), json::object());
         EXPECT_EQ(send({0xEE}), 0);
         ql_usb_fake_set_open_refused(1);
         const json reply = call("rom");
         ql_usb_fake_set_open_refused(0);
         EXPECT_EQ(call("rom"), (json{{"error", "usb_device_changed"}})) << "the loader is not tried again";
         return reply;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ql_usb_fake_reset();
    bus({normal_recorder(1001)});
    ql_usb_fake_set_io_handler(&EchoRecorder::handle, &recorder);
    authorised();
    EXPECT_EQ(c.refused_open(), (json{{"error", "usb_authorization_failed"}}));
    EXPECT_EQ(call("status")["authorization"], "failed");
    EXPECT_EQ(open(), (json{{"error", "usb_device_changed"}}));
    EXPECT_EQ(ql_usb_fake_open_sessions(), 0);
  }
}

// A device that opened but cannot serve is closed as any session: a release that cannot be
// confirmed is kept as a failure, and nothing is selected or opened again.
TEST_F(UsbLibrary, AChangedDeviceWhoseReleaseFailsLeavesTheLibraryReleasing) {
  authorised();
  ql_usb_fake_set_open_changed(1);
  ql_usb_fake_set_close_fails(1);
  EXPECT_EQ(open(), (json{{"error", "usb_device_changed"}}));
  const json status = call("status");
  EXPECT_EQ(status["authorization"], "failed");
  EXPECT_EQ(status["reason"], "usb_release_required");
  EXPECT_EQ(ql_usb_fake_open_sessions(), 0);
  EXPECT_EQ(call("rom"), (json{{"error", "usb_release_required"}}));
  EXPECT_EQ(call("cancel"), (json{{"error", "usb_release_required"}}));
  EXPECT_EQ(call("select", {{"device_id", device_id}}), (json{{"error", "firmware_upgrade_operation_in_progress"}}));
  EXPECT_EQ(call("authorize"), (json{{"error", "usb_device_required"}}));
}

// After a failed open the selection stays cancelled while its recorder is still attached:
// unplugging it is seen all the same (a new session, no longer attached); plugging it back in is
// not, so a cancel then has nothing attached left to wait for.
TEST_F(UsbLibrary, AFailedOpenStillSeesItsRecorderUnpluggedButNotPluggedBackIn) {
  authorised();
  ql_usb_fake_set_open_refused(1);
  ASSERT_EQ(open(), (json{{"error", "usb_authorization_failed"}}));
  const json failed = call("status");
  ASSERT_EQ(failed["devices"][0]["attached"], 1);
  bus({});
  const json unplugged = call("status");
  EXPECT_EQ(unplugged["authorization"], "awaiting_attachment");
  EXPECT_EQ(unplugged["reason"], "usb_attachment_required");
  EXPECT_NE(unplugged["session_id"], failed["session_id"]);
  ASSERT_EQ(unplugged["devices"].size(), 1u);
  EXPECT_EQ(unplugged["devices"][0]["attached"], 0);
  bus({normal_recorder(1001)});
  const json back = call("status");
  EXPECT_EQ(back["authorization"], "awaiting_attachment");
  EXPECT_EQ(back["devices"][0]["attached"], 0);
  EXPECT_EQ(call("cancel"), json::object());
  EXPECT_EQ(call("status")["authorization"], "not_requested");
}

TEST_F(UsbLibrary, CancelWaitsItsTenSecondsForAnOpenStillUnderWay) {
  authorised();
  bus({loader(77)});
  ql_usb_fake_hold_opens(1);
  json rom_reply;
  std::thread rom([&] { rom_reply = call("rom"); });
  while (ql_usb_fake_held_opens() != 1) std::this_thread::yield();
  const int64_t before = ql_usb_fake_clock_ms();
  EXPECT_EQ(call("cancel"), (json{{"error", "usb_release_required"}}));
  EXPECT_EQ(ql_usb_fake_clock_ms() - before, 10000);
  ql_usb_fake_hold_opens(0);
  rom.join();
  EXPECT_EQ(rom_reply, (json{{"error", "usb_device_changed"}})) << "the late open finds the attempt cancelled";
  EXPECT_EQ(ql_usb_fake_open_sessions(), 0);
  // Nothing under way any more and the recorder back in its mass-storage form: confirmed at once.
  bus({normal_recorder(1002, true)});
  const int64_t again = ql_usb_fake_clock_ms();
  EXPECT_EQ(call("cancel"), json::object());
  EXPECT_EQ(ql_usb_fake_clock_ms(), again);
}

TEST_F(UsbLibrary, DiscoveryKeepsOnlyTheSelectedRecorderWhenUnplugged) {
  bus({normal_recorder(1001), normal_recorder(2002, false, kPort + 0x10000)});
  const json both = call("status");
  ASSERT_EQ(both["devices"].size(), 2u);
  const std::string first = both["devices"][0]["id"];
  ASSERT_EQ(call("select", {{"device_id", first}})["selected_device_id"], first);
  bus({});
  const json after = call("status");
  ASSERT_EQ(after["devices"].size(), 1u);
  EXPECT_EQ(after["devices"][0]["id"], first);
  // A recorder whose volume was never found is not listed.
  json bare = normal_recorder(3003, false, kPort + 0x20000);
  bare["volume"] = nullptr;
  bus({bare});
  EXPECT_EQ(call("status")["devices"].size(), 1u);
  EXPECT_EQ(call("select", {{"device_id", "nope"}}), (json{{"error", "usb_device_required"}}));
}

}  // namespace

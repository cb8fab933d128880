// The recorder simulator reached through the capture library's real Bluetooth bridge: a fake
// BlueZ of ours on a private dbus-daemon, which the library takes as its system bus, answers each
// written command from the simulator. One bus and one fake serve the whole suite, since the
// library's bridge is created once per process and keeps its bus connection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "capture_callbacks/capture_callbacks.h"
#include "capture_callbacks/capture_library.h"
#include "external_recorder/transport/bluetooth_bridge.h"
#include "core/process.h"
#include "external_recorder/transport/recorder_link.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace external_recorder::transport {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "0123456789abcdef";

class RecorderOverBlueZ : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new vtest::TempDir();
    core::process::SpawnOptions bus;
    bus.program = "/usr/bin/dbus-daemon";
    bus.args = {"--session", "--nofork", "--print-address=1", "--address=unix:path=" + (dir_->path() / "bus").string()};
    bus.env = {"PATH=/usr/bin:/bin"};
    bus.stderr_mode = core::process::Stdio::Null;
    auto daemon = core::process::Child::spawn(bus);
    ASSERT_TRUE(daemon.has_value());
    daemon_ = new core::process::Child(std::move(*daemon));
    const std::string address = vtest::read_first_line(daemon_->stdout_fd());
    ASSERT_FALSE(address.empty());

    // Two folders, the same file name in both, and a binding key the recorder expects.
    const auto setup = dir_->path() / "recorder.json";
    std::ofstream(setup) << R"({"binding_key":")" << kKey << R"(","folders":[)"
                         << R"({"name":"REC","files":[{"name":"REC001.wav","duration_sec":65,"size_bytes":1040000},)"
                         << R"({"name":"REC002.wav","duration_sec":12,"size_bytes":192000}]},)"
                         << R"({"name":"CALL","files":[{"name":"REC001.wav","duration_sec":30,"size_bytes":480000}]}]})";
    core::process::SpawnOptions fake;
    fake.program = RECORDER_BLUEZ;
    fake.args = {address, "known", setup.string()};
    fake.env = {"PATH=/usr/bin:/bin"};
    auto f = core::process::Child::spawn(fake);
    ASSERT_TRUE(f.has_value());
    fake_ = new core::process::Child(std::move(*f));
    ASSERT_EQ(vtest::read_first_line(fake_->stdout_fd()), "ready");
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    ASSERT_TRUE(recording::bind_capture_library(CAPTURE_LIBRARY));
  }
  static void TearDownTestSuite() {
    if (const auto* library = recording::capture_library(); library && library->bluetooth_destroy)
      library->bluetooth_destroy(external_recorder::transport::kBluetoothBridgeHandle);
    if (fake_) (void)fake_->terminate(5s);
    if (daemon_) (void)daemon_->terminate(5s);
    delete fake_;
    delete daemon_;
    delete dir_;
  }
  void TearDown() override {
    if (link) (void)disconnect(*link);
    link.reset();
  }

  // Scans until the four recorders are in (three announced, one BlueZ knew before the scan).
  std::vector<ScanCandidate> scan_all() {
    EXPECT_TRUE(start_scan(scan));
    std::vector<ScanCandidate> found;
    for (int i = 0; i < 500 && found.size() < 4; ++i) {
      auto read = read_scan_candidates(scan);
      EXPECT_TRUE(read) << read.error().message;
      if (!read) break;
      found = std::move(*read);
      if (found.size() < 4) std::this_thread::sleep_for(10ms);
    }
    return found;
  }
  void connect_to(std::string_view name) {
    for (const auto& c : scan_all())
      if (c.name == name) {
        auto connected = connect(scan, c.id);
        ASSERT_TRUE(connected) << connected.error().message;
        link = std::move(*connected);
        return;
      }
    FAIL() << "no candidate " << name;
  }
  template <class T>
  static std::string error_of(const core::Result<T>& r) {
    return r ? std::string("ok") : r.error().message;
  }

  static inline vtest::TempDir* dir_ = nullptr;
  static inline core::process::Child* daemon_ = nullptr;
  static inline core::process::Child* fake_ = nullptr;
  std::atomic<uint32_t> cancel{0};
  ScanState scan;
  std::unique_ptr<RecorderLink> link;
};

TEST_F(RecorderOverBlueZ, ScanOrdersRecordersFirstThenSignalIncludingOneBlueZAlreadyKnew) {
  const auto found = scan_all();
  std::vector<std::string> names;
  for (const auto& c : found) names.push_back(c.name);
  // By prefix, then signal (unknown last): the unnamed recorder carries only the service.
  EXPECT_EQ(names, (std::vector<std::string>{"KVB-1234", "KVB-Known", "kvb mini", "Unnamed recorder"}));
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[1].rssi, -50);
  EXPECT_FALSE(found[2].rssi.has_value());
}

TEST_F(RecorderOverBlueZ, TheKnownRecorderAuthenticatesAndListsOverTheBridge) {
  connect_to("KVB-Known");
  EXPECT_EQ(error_of(authenticate(*link, "wrong-key", cancel)), kKeyRejectedText);
  EXPECT_EQ(error_of(ensure_command_ready(*link, cancel)), "ok");
  EXPECT_EQ(error_of(authenticate(*link, kKey, cancel)), "ok");
  auto listing = list_files(*link, cancel);
  ASSERT_TRUE(listing) << listing.error().message;
  ASSERT_EQ(listing->files.size(), 3u);
  EXPECT_EQ(listing->files[0].directory, "REC");
  EXPECT_EQ(listing->files[0].size_bytes, 1'040'000u);
  EXPECT_EQ(listing->files[2].directory, "CALL");
  EXPECT_EQ(listing->files[2].name, "REC001.wav");
  auto storage = read_storage(*link, cancel);
  EXPECT_TRUE(storage) << error_of(storage);
  EXPECT_EQ(error_of(check_recording_state(*link, cancel)), "ok");
}

TEST_F(RecorderOverBlueZ, ARefusedKeyIsNeverWrittenAndTheLinkStaysUsable) {
  connect_to("KVB-1234");
  EXPECT_EQ(error_of(authenticate(*link, "reset", cancel)), kBindingKeyRuleText);
  EXPECT_EQ(error_of(authenticate(*link, std::string(17, 'k'), cancel)), kBindingKeyRuleText);
  EXPECT_EQ(error_of(authenticate(*link, kKey, cancel)), "ok");
  EXPECT_TRUE(list_files(*link, cancel));
}

}  // namespace
}  // namespace external_recorder::transport

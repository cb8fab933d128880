// A real child process downloads one recording (over the hotspot on loopback, or over Bluetooth
// through the in-process bridge) into the recorder library and is killed with SIGKILL while the
// file is only partly received. The parent then does what the next start does: the recovery
// sweep. Whatever the channel, nothing of the half-received file was ever published under its
// name, the sweep discards the partial transfer and its receipt, and the same file then arrives
// whole from its first byte.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/digest.h"
#include "core/fs.h"
#include "external_recorder/batches/recorder_access.h"
#include "external_recorder/files/cleanup_receipts.h"
#include "external_recorder/files/pending_results.h"
#include "external_recorder/files/receive_job.h"
#include "external_recorder/service/recording_download.h"
#include "../../batches/tests/recorder_import_services.h"
#include "fake_bridge_support.h"
#include "testing/temp_dir.h"

namespace external_recorder::transport {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRoleVariable = "VESPERLYN_INTERRUPTED_DOWNLOAD";
constexpr uint64_t kFileBytes = uint64_t{4} << 20;
constexpr int kChildFailed = 3;

uint8_t expected_byte(bool wifi, uint64_t offset) {
  return wifi ? vtest::SimulatedHotspot::content_byte(offset) : vtest::RecorderSimulator::content_byte(offset);
}

// The child's side: "<wifi|bluetooth> <stall|whole> <root>". A stalled transfer never ends by
// itself within the test (its limits run on the real clock), so the parent's kill lands in it.
int run_child_download(const std::string& role) {
  std::istringstream in(role);
  std::string channel, mode, root;
  in >> channel >> mode >> root;
  const bool wifi = channel == "wifi";
  const bool stall = mode == "stall";
  test::use_test_bridge_state();
  vtest::RecorderSimulatorSetup setup;
  setup.folders = {{"REC", {{"REC001.wav", 60, kFileBytes}}}};
  vtest::RecorderSimulator recorder(setup);
  vtest::BluetoothFileKnobs bt_knobs;
  bt_knobs.no_end = stall;  // every byte but never the end: the file is not complete
  recorder.set_bluetooth_file_knobs(bt_knobs);
  vtest::SimulatedHotspot hotspot;
  hotspot.add_file("REC", "REC001.wav", kFileBytes);
  vtest::HotspotKnobs wifi_knobs;
  wifi_knobs.stall = stall;  // half of the data, then the connection stays open and silent
  hotspot.set_knobs(wifi_knobs);
  auto bridge = std::make_shared<test::FakeBridge>(recorder);
  bridge->candidates = {{"AA:01", "KVB-100", -70}};
  bridge->hotspot = &hotspot;
  install_bridge_wire(bridge);
  ScanState scan;
  const core::Clock& clock = core::real_clock();
  if (!start_scan(scan, clock) || !read_scan_candidates(scan, clock)) return kChildFailed;
  auto link = connect(scan, "AA:01", clock);
  if (!link) return kChildFailed;
  // As the program's start prepares it.
  fs::create_directories(fs::path(root) / "library");
  std::mutex link_mu;
  const std::shared_ptr<RecorderService> service = RecorderService::create({});
  service::RecordingTransferPorts ports;
  ports.recorder = batches::link_recorder_access(**link, link_mu, wifi::Endpoint{"127.0.0.1", hotspot.port()},
                                                 fs::path(root) / "data", {},
                                                 {service, recorder_test::accept_simulated_audio,
                                                  [root] { return core::Result<fs::path>(fs::path(root) / "library"); }});
  const std::string session = (*link)->session_id;
  ports.current_session = [session] { return std::optional<std::string>(session); };
  const std::atomic<uint32_t> cancel{0};
  const DeviceFile file{"f1", "REC", "REC001.wav", kFileBytes, 60.0};
  auto copy = service::download_recording(*service, ports,
                                          {"item-1", session, file, "dev-1", fs::path(root) / "library", std::nullopt, wifi},
                                          cancel);
  if (!copy) {
    std::fprintf(stderr, "transfer failed: %s\n", copy.error().c_str());
    return kChildFailed;
  }
  const std::string path = core::json::member_text(copy->copy.copy, "path");
  return path == (fs::path(root) / "library" / "REC001.wav").string() ? 0 : kChildFailed;
}

TEST(InterruptedDownloadChild, DISABLED_Runs) {
  const char* role = std::getenv(kRoleVariable);
  if (role == nullptr) GTEST_SKIP();
  std::fflush(nullptr);
  std::_Exit(run_child_download(role));
}

// The test executable itself as the child; everything it needs is built before the fork, so the
// child only calls exec.
pid_t spawn_child(const std::string& role) {
  const std::string variable = std::string(kRoleVariable) + "=" + role;
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with(kRoleVariable)) env.push_back(*e);
  env.push_back(const_cast<char*>(variable.c_str()));
  env.push_back(nullptr);
  const char* argv[] = {"interrupted-download", "--gtest_filter=InterruptedDownloadChild.*",
                        "--gtest_also_run_disabled_tests", nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execve("/proc/self/exe", const_cast<char* const*>(argv), env.data());
    ::_exit(127);
  }
  return pid;
}

// The largest regular file anywhere below the library: the transfer's partial file.
uint64_t partial_bytes_below(const fs::path& item) {
  uint64_t largest = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(item, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) largest = std::max<uint64_t>(largest, it->file_size(size_ec));
  }
  return largest;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class InterruptedDownloadTest : public ::testing::TestWithParam<bool> {
 protected:
  std::string role(const char* mode) const {
    return fmt::format("{} {} {}", GetParam() ? "wifi" : "bluetooth", mode, dir_.path().string());
  }
  fs::path library() const { return dir_.path() / "library"; }
  fs::path receipts() const { return dir_.path() / "data" / "recorder-demo" / "jobs"; }

  vtest::TempDir dir_;
};

TEST_P(InterruptedDownloadTest, AKilledRunLeavesNothingPublishedAndTheNextRunDiscardsAndFetchesAgain) {
  const bool wifi = GetParam();
  const uint64_t partial_bytes = wifi ? kFileBytes / 2 : kFileBytes;
  const pid_t child = spawn_child(role("stall"));
  ASSERT_GT(child, 0);
  // Bounded: the stalled child never finishes by itself before its 30-second rule.
  bool seen = false;
  for (int i = 0; i < 400 && !seen; ++i) {
    if (partial_bytes_below(library()) >= partial_bytes) seen = true;
    else std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(seen) << "the child never received part of the file";
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

  // What the kill left: the job's hidden folder and receipt, never a file under its own name.
  const auto left = names_in(library());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(files::kTemporaryFolderPrefix)) << left[0];
  const auto receipts_left = names_in(receipts());
  EXPECT_EQ(receipts_left.size(), 1u);
  if (auto receipt = core::fs::read_file(receipts() / (receipts_left.empty() ? "" : receipts_left[0])); receipt) {
    EXPECT_NE(receipt->find("\"phase\":\"receiving\""), std::string::npos) << *receipt;
  }

  // The next start: the sweep discards the partial transfer and its receipt.
  const auto problems = files::sweep_cleanup_storage(dir_.path() / "data");
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_EQ(names_in(library()), std::vector<std::string>{}) << "the partial transfer outlived the next start";
  EXPECT_TRUE(names_in(receipts()).empty());

  // And the same file arrives again, whole, from its first byte.
  const pid_t again = spawn_child(role("whole"));
  ASSERT_GT(again, 0);
  ::waitpid(again, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(names_in(library()), std::vector<std::string>{"REC001.wav"});
  // The child ended before anyone recorded the copy: its receipt waits for that, naming the file.
  auto pending = files::recover_pending_results(dir_.path() / "data");
  ASSERT_TRUE(pending) << pending.error().message;
  ASSERT_EQ(pending->size(), 1u);
  const core::json::Value& result = (*pending)[0];
  EXPECT_EQ(result["job_id"], "item-1");
  EXPECT_EQ(result["provenance"]["device_id"], "dev-1");
  EXPECT_EQ(result["provenance"]["file"]["name"], "REC001.wav");
  EXPECT_EQ(result["copy"]["path"], (library() / "REC001.wav").string());
  ASSERT_TRUE(files::acknowledge_job(dir_.path() / "data", "item-1"));
  EXPECT_TRUE(names_in(receipts()).empty());
  auto bytes = core::fs::read_file(library() / "REC001.wav");
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), kFileBytes);
  uint64_t wrong = 0;
  for (uint64_t i = 0; i < kFileBytes; ++i)
    if (static_cast<uint8_t>((*bytes)[i]) != expected_byte(wifi, i)) ++wrong;
  EXPECT_EQ(wrong, 0u);
}

INSTANTIATE_TEST_SUITE_P(Channels, InterruptedDownloadTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? std::string("Wifi") : std::string("Bluetooth");
                         });

}  // namespace
}  // namespace external_recorder::transport

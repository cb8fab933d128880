// The bridge's start: device identity sources, the host name, recovered sessions, the event path and
// the evaluation run's exclusive SDK.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>

#include "core/fs.h"
#include "diagnostic_bridge/sdk_start.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace diagnostic_bridge {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

// Drives the bridge's start code through fake sources, temporary folders and a real SDK. The
// device tests feed resolve_device hand-made settings, host names and files, and compare the
// strings it settles on. The recovery test runs this same test binary twice as a child, passes it
// the shared data root in the variable named here, lets it die without a shutdown, and then opens
// a third session over that root. The evaluation tests call start_evaluation_sdk against one slot,
// where a success stays open and decides what later calls answer.
constexpr const char* kChildRoot = "VESPERLYN_BRIDGE_TEST_CHILD_ROOT";

// The lambdas made by options() hold a pointer to this object, so it must outlive the StartOptions
// and must not move. They read env and host at call time, so a change made after options() is seen
// as well.
struct Identity {
  vtest::TempDir dir;
  std::map<std::string, std::string> env;
  std::optional<std::string> host;
  StartOptions options() {
    StartOptions o;
    // A missing key answers nullopt and a key holding "" answers an empty string. The COMPUTERNAME
    // case below depends on that difference.
    o.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    o.host_name = [this] { return host; };
    // Neither file exists until a test writes it, so model and version start out as "unavailable"
    // whatever the machine running the test holds.
    o.dmi_product_name = dir.path() / "product_name";
    o.os_release = dir.path() / "os-release";
    return o;
  }
};

TEST(DeviceIdentity, SourcesInOrderAndCleaned) {
  Identity id;
  id.host = "host-a";
  auto d = resolve_device(id.options());
  EXPECT_EQ(d.name, "host-a");
  EXPECT_EQ(d.model, "unavailable");
  EXPECT_EQ(d.os_version, "unavailable");
  EXPECT_EQ(d.os, "Linux");
  EXPECT_FALSE(d.arch.empty());

  id.env["VESPERLYN_DEVICE_NAME"] = "   ";  // blank: ignored
  EXPECT_EQ(resolve_device(id.options()).name, "host-a");
  // Blankness is judged on the trimmed text, but the value is kept with its outer spaces.
  id.env["VESPERLYN_DEVICE_NAME"] = " named ";  // used as given
  EXPECT_EQ(resolve_device(id.options()).name, " named ");
  id.env.erase("VESPERLYN_DEVICE_NAME");
  id.host.reset();
  // An empty COMPUTERNAME still counts as set and ends the search with "", unlike the blank
  // VESPERLYN_DEVICE_NAME above. HOSTNAME answers only once COMPUTERNAME is erased.
  id.env["COMPUTERNAME"] = "";
  id.env["HOSTNAME"] = "h";
  EXPECT_EQ(resolve_device(id.options()).name, "");
  id.env.erase("COMPUTERNAME");
  EXPECT_EQ(resolve_device(id.options()).name, "h");
  // Control characters go first, then the cut to 120: 100 a's and 20 b's remain. Cutting first
  // would spend two places on the tab and newline and leave 18 b's.
  id.env["VESPERLYN_DEVICE_NAME"] = std::string(100, 'a') + "\t\n" + std::string(100, 'b');
  EXPECT_EQ(resolve_device(id.options()).name, std::string(100, 'a') + std::string(20, 'b'));
  // Removal works on code points, not bytes: the two bytes C2 85 go together, while the two-byte é
  // before them stays whole.
  id.env["VESPERLYN_DEVICE_NAME"] = "caf\xC3\xA9\xC2\x85!";  // U+0085 is a control character
  EXPECT_EQ(resolve_device(id.options()).name, "caf\xC3\xA9!");

  // Each temporary stream is closed at the end of its statement, so the contents are on disk
  // before resolve_device reads them. The expected values show the padding trimmed and the quotes
  // around 12 taken off.
  std::ofstream(id.dir.path() / "product_name") << "  ThinkPad X1  \n";
  std::ofstream(id.dir.path() / "os-release") << "NAME=\"Debian\"\nVERSION_ID=\"12\"\n";
  d = resolve_device(id.options());
  EXPECT_EQ(d.model, "ThinkPad X1");
  EXPECT_EQ(d.os_version, "12");
  // The variable wins over the 12 in os-release, and its 70 digits are cut to 60.
  id.env["VESPERLYN_OS_VERSION"] = std::string(70, '9');
  EXPECT_EQ(resolve_device(id.options()).os_version, std::string(60, '9'));
  // With the file and the override both gone, OS is the source left to answer.
  fs::remove(id.dir.path() / "os-release");
  id.env.erase("VESPERLYN_OS_VERSION");
  id.env["OS"] = "Linux 6";
  EXPECT_EQ(resolve_device(id.options()).os_version, "Linux 6");
}

// The name read from the kernel is the one `uname -n` prints, which the device name always was.
TEST(DeviceIdentity, HostNameIsWhatUnamePrints) {
  auto printed = vtest::run("/usr/bin/uname", {"-n"});
  ASSERT_TRUE(printed) << printed.error().message;
  ASSERT_EQ(printed->exit_code, 0);
  // uname ends its output with a newline, which is stripped before the comparison.
  std::string expected = printed->out;
  while (!expected.empty() && (expected.back() == '\n' || expected.back() == ' ')) expected.pop_back();
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(host_name(), expected);
  Identity id;
  StartOptions o = id.options();
  // The environment is still the empty map, so no device name set on the machine can answer in
  // place of the kernel's.
  o.host_name = nullptr;  // the program's own source
  EXPECT_EQ(resolve_device(o).name, expected);
}

// A setting that is not valid UTF-8 is no setting: the process's own environment is read, and the
// next source answers.
TEST(DeviceIdentity, ASettingThatIsNotTextCountsAsUnset) {
  Identity id;
  id.host = "host-a";
  StartOptions o = id.options();
  // Without a lookup function the real process environment is read, which is why the values go in
  // through setenv.
  o.env = nullptr;
  ::setenv("VESPERLYN_DEVICE_NAME", "bad\xff\xfe", 1);
  ::setenv("VESPERLYN_OS_VERSION", "\xc3(", 1);
  ::setenv("OS", "Linux 6", 1);
  // The variables are process-wide, so they are removed right after this call; d already holds the
  // results.
  auto d = resolve_device(o);
  ::unsetenv("VESPERLYN_DEVICE_NAME");
  ::unsetenv("VESPERLYN_OS_VERSION");
  ::unsetenv("OS");
  EXPECT_EQ(d.name, "host-a");
  EXPECT_EQ(d.os_version, "Linux 6");
}

// Run as a child by the test below: opens the SDK over the given root, then dies by SIGKILL.
TEST(BridgeChild, OpensThenIsKilled) {
  // The variable is absent in an ordinary run, and the test must then skip, or the SIGKILL would
  // end the whole test program.
  const char* root = std::getenv(kChildRoot);
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of RecoveredSessions";
  SdkSlot slot;
  StartOptions o;
  o.data_dir = root;
  o.app_version = "0.2.1";
  o.hash_executable = false;
  slot.start(o);
  ASSERT_TRUE(slot.get());
  // The session must be on disk before the kill, or the next open would have nothing to recover.
  // auto_report is not requested here, so the second child leaves the first one's session for the
  // parent.
  ASSERT_TRUE(slot.get()->flush(std::chrono::seconds(10)));
  ::raise(SIGKILL);
}

TEST(BridgeStart, RecoveredSessionsAreAnnouncedInOrder) {
  vtest::TempDir data;
  for (int i = 0; i < 2; ++i) {
    vtest::RunOptions run;
    run.env = {std::string(kChildRoot) + "=" + data.path().string(), "PATH=/usr/bin:/bin"};
    // The link is resolved here, in the parent, and the filter limits the new process to the one
    // child test.
    auto child = vtest::run(fs::read_symlink("/proc/self/exe"), {"--gtest_filter=BridgeChild.OpensThenIsKilled"}, run);
    ASSERT_TRUE(child) << child.error().message;
    // No exit code means death by a signal. A child that skipped or failed an assertion would exit
    // with a code and be caught here.
    ASSERT_FALSE(child->exit_code.has_value()) << child->out << child->err;
  }
  SdkSlot slot;
  StartOptions o;
  o.data_dir = data.path();
  o.app_version = "0.2.1";
  o.hash_executable = false;
  o.auto_report = true;  // the SDK recovers unclean sessions only then
  slot.start(o);
  auto sdk = slot.get();
  ASSERT_TRUE(sdk);
  // One for each killed child.
  EXPECT_EQ(sdk->health()["recovered_sessions"], 2u);
  ASSERT_TRUE(sdk->flush(std::chrono::seconds(10)));
  const auto events = core::fs::read_file(sdk->session_dir() / "events.jsonl");
  ASSERT_TRUE(events);
  // These are positions of first occurrence, so the order checks below mean something only once
  // npos is ruled out.
  const auto start = events->find("\"start\"");
  const auto recovery = events->find("\"recovery\"");
  const auto unclean = events->find("\"previous_session_unclean\"");
  ASSERT_NE(start, std::string::npos) << *events;
  ASSERT_NE(recovery, std::string::npos) << *events;
  ASSERT_NE(unclean, std::string::npos) << *events;
  EXPECT_LT(start, recovery);
  EXPECT_LT(recovery, unclean);
  // The test's own handle is given up first, so that it does not hold the SDK while the slot shuts
  // down.
  sdk.reset();
  slot.shutdown(std::chrono::seconds(5));
}

TEST(TaskCorrelation, IdsOfAForeignFormStayUnset) {
  const std::string task = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  const std::string op = "0f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  // A well-formed task id fills all four ids and wins over the operation id passed with it.
  auto c = task_correlation(task, std::string("20250301T081530Z-0a1b2c3d"), op);
  EXPECT_EQ(c.task_id, task);
  EXPECT_EQ(c.attempt_id, task);
  EXPECT_EQ(c.generation_id, task);
  EXPECT_EQ(c.operation_id, task);
  EXPECT_EQ(c.memo_id, "20250301T081530Z-0a1b2c3d");
  // A malformed task id does not fall back to op: everything stays unset. op is used only when no
  // task is given, as the last line shows.
  auto foreign = task_correlation(std::string("task-1"), std::nullopt, op);
  EXPECT_FALSE(foreign.task_id || foreign.attempt_id || foreign.generation_id || foreign.operation_id);
  EXPECT_EQ(task_correlation(std::nullopt, std::nullopt, op).operation_id, op);
}

class Evaluation : public ::testing::Test {
 protected:
  vtest::TempDir tmp;
  // Initialised from tmp, so it must stay declared after it.
  fs::path dir = tmp.path() / "vesperlyn-evaluation-data";
  SdkSlot slot;
  void SetUp() override {
    fs::create_directory(dir);
    std::ofstream(dir / "evaluation-resources.json") << "{}";
  }
  void TearDown() override { slot.shutdown(std::chrono::seconds(5)); }
  // A successful call really opens the SDK in slot, so the order of calls within a test matters.
  std::string error_of(const fs::path& p) {
    auto r = start_evaluation_sdk(p, nullptr, slot);
    return r ? std::string("ok") : r.error().message;
  }
};

TEST_F(Evaluation, RefusedDirectories) {
  EXPECT_NE(error_of(tmp.path() / "missing"), "ok");
  fs::create_directory(tmp.path() / "other");
  // The right file in a folder of the wrong name is still refused.
  std::ofstream(tmp.path() / "other" / "evaluation-resources.json") << "{}";
  EXPECT_EQ(error_of(tmp.path() / "other"), "Expected an isolated evaluation diagnostic directory");
  fs::create_directory_symlink(dir, tmp.path() / "link");
  EXPECT_EQ(error_of(tmp.path() / "link"), "Expected an isolated evaluation diagnostic directory");
  fs::remove(dir / "evaluation-resources.json");
  EXPECT_EQ(error_of(dir), "Expected an isolated evaluation diagnostic directory");
  // Put back so that the next case differs from an accepted folder by the database file alone.
  std::ofstream(dir / "evaluation-resources.json") << "{}";
  // Even an empty file makes the folder stale; its presence counts, not its content.
  std::ofstream(dir / "voice.sqlite3") << "";
  EXPECT_EQ(error_of(dir), "Expected a fresh evaluation diagnostic directory");
  EXPECT_FALSE(slot.get());
}

TEST_F(Evaluation, OpensOnceLocalOnlyAndAcceptsTheSameDirectoryAgain) {
  // A parent reached through a link is fine; the folder itself is real.
  fs::create_directory_symlink(tmp.path(), tmp.path() / "parent-link");
  ASSERT_EQ(error_of(tmp.path() / "parent-link" / "vesperlyn-evaluation-data"), "ok");
  ASSERT_TRUE(slot.get());
  EXPECT_TRUE(fs::is_directory(dir / "diagnostic-sdk"));
  // The database would make a first start fail, but this folder is already open. It was opened
  // through the link and is now named directly, and still counts as the same one.
  std::ofstream(dir / "voice.sqlite3") << "";
  EXPECT_EQ(error_of(dir), "ok");
  // Acceptable in itself, and refused because the slot already holds an SDK for another folder.
  const fs::path second = tmp.path() / "b" / "vesperlyn-evaluation-data";
  fs::create_directories(second);
  std::ofstream(second / "evaluation-resources.json") << "{}";
  EXPECT_EQ(error_of(second), "Evaluation requires an exclusive local-only diagnostic SDK");
}

TEST(SdkHealth, FallbackHasFourMembers) {
  SdkSlot slot;
  EXPECT_EQ(slot.status(), (Value{{"initialized", false}, {"auto_report", false}, {"credentials", "unavailable"},
                                  {"note", "diagnostic SDK not initialized"}}));
}

}  // namespace
}  // namespace diagnostic_bridge

// The speech runtime over the real whisper-server: installed through the program's package
// publication, started through the real start-up code (digest, identity page, loopback owner).
#include <signal.h>

#include <gtest/gtest.h>

#include "core/digest.h"
#include "local_ai_runtime/installed_runtime.h"
#include "local_ai_runtime/loopback_owner.h"
#include "local_ai_runtime_packages/install.h"
#include "real_speech_server_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace lar = local_ai_runtime;

class RealWhisperServerTest : public ::testing::Test, public real_speech::RealSpeechServer {
 protected:
  void SetUp() override {
    set_up();
    if (!ready() && !skip_reason.empty()) GTEST_SKIP() << skip_reason;
  }
};

TEST_F(RealWhisperServerTest, StartsTheInstalledServerAndReusesItWhileItOwnsItsPort) {
  // Installed the way the Models view reads it: the built version.
  const auto status = local_ai_runtime_packages::installed_runtime(root(), lar::RuntimeComponent::Asr,
                                                                   lar::HostPlatform::running({"cpu"}, "auto"));
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(status->installed);
  EXPECT_EQ(status->version, vtest::engine_version("whisper-server"));

  auto endpoint = runtime->ensure_whisper_server("micro", nlohmann::json::object(), nullptr, false);
  ASSERT_TRUE(endpoint) << endpoint.error().message;
  const auto pid = runtime->child_pid();
  ASSERT_TRUE(pid);
  const auto port = lar::endpoint_port(*endpoint);
  ASSERT_TRUE(port);
  EXPECT_EQ(ql_owns_loopback_listener(*pid, *port), 1);
  EXPECT_TRUE(runtime->is_current_endpoint(*endpoint));

  auto again = runtime->reuse_endpoint("micro", nlohmann::json::object());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, *endpoint);
  EXPECT_EQ(runtime->child_pid(), pid);

  // A server that died is noticed on the next use and replaced by a fresh one on a new endpoint.
  ::kill(*pid, SIGKILL);
  // The signal is delivered asynchronously: wait until the kernel has closed its listener.
  for (int i = 0; i < 500 && ql_owns_loopback_listener(*pid, *port) == 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto replaced = runtime->reuse_endpoint("micro", nlohmann::json::object());
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_NE(*replaced, *endpoint);
  EXPECT_NE(runtime->child_pid(), pid);
}

TEST_F(RealWhisperServerTest, InstallingTheSameBuildAgainKeepsTheInstalledFolder) {
  const auto exe = vtest::engine_executable("whisper-server");
  const auto host_platform = lar::HostPlatform::running({"cpu"}, "auto");
  auto before = lar::read_current_runtime(root() / "local-ai-runtimes" / "asr");
  ASSERT_TRUE(before && *before);
  auto again = local_ai_runtime_packages::install_local_build(
      lar::RuntimeComponent::Asr, root(), host_platform,
      {*exe, vtest::engine_version("whisper-server"), "sha512-test"});
  ASSERT_TRUE(again) << again.error().message;
  auto after = lar::read_current_runtime(root() / "local-ai-runtimes" / "asr");
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->install_dir, (*before)->install_dir);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root() / "local-ai-runtimes" / "asr")) ++entries;
  EXPECT_EQ(entries, 2u);  // the install folder and current.json
}

}  // namespace

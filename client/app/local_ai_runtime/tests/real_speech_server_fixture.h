#pragma once
// A speech runtime over the real whisper-server that scripts/build-engines builds, installed into
// the test's runtimes folder through the program's own package publication, with a generated model
// of the real architecture. Tests using it skip, saying why, when the set-up has not been run.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "local_ai_runtime/speech_runtime.h"
#include "local_ai_runtime_packages/install.h"
#include "speech_server_fixture.h"
#include "testing/engines.h"
#include "testing/temp_dir.h"

namespace real_speech {

namespace fs = std::filesystem;

class RealSpeechServer {
 public:
  // Empty when the server is not built (skip_reason says why) or could not be installed.
  bool ready() const { return runtime != nullptr; }

  void set_up(const std::string& model_id = "micro", const std::string& shape = "micro") {
    const auto exe = vtest::engine_executable("whisper-server");
    if (!exe) {
      skip_reason = vtest::engine_missing_reason("whisper-server");
      return;
    }
    root_ = fs::canonical(dir_.path());
    fs::create_directories(root_ / "models");
    const auto host_platform = local_ai_runtime::HostPlatform::running({"cpu"}, "auto");
    auto installed = local_ai_runtime_packages::install_local_build(
        local_ai_runtime::RuntimeComponent::Asr, root_, host_platform,
        {*exe, vtest::engine_version("whisper-server"), "sha512-test"});
    ASSERT_TRUE(installed) << installed.error().message;
    ASSERT_TRUE(installed->installed);
    auto model = vtest::generated_model("whisper", shape);
    ASSERT_TRUE(model) << model.error().message;
    fs::create_symlink(*model, root_ / "models" / (model_id + ".bin"));
    host = std::make_shared<speech_fixture::TestHost>(root_);
    runtime = std::make_unique<local_ai_runtime::WhisperRuntime>(host);
  }

  ~RealSpeechServer() {
    runtime.reset();
    speech_fixture::SpeechServerFixture::wait_for_readers();
  }

  const fs::path& root() const { return root_; }

  std::string skip_reason;
  std::shared_ptr<speech_fixture::TestHost> host;
  std::unique_ptr<local_ai_runtime::WhisperRuntime> runtime;

 private:
  vtest::TempDir dir_;
  fs::path root_;
};

// CPU time (clock ticks) a process has used; nothing once it is gone.
inline std::optional<long> cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return utime + stime;
}

// Kills `pid` with SIGKILL once it has worked `ticks` of CPU beyond what it had used when called:
// in the middle of the request it is busy with. Gives up after `limit`.
inline std::thread kill_when_busy(pid_t pid, long ticks, std::chrono::seconds limit = std::chrono::seconds(60)) {
  return std::thread([pid, ticks, limit] {
    const auto start = cpu_ticks(pid);
    if (!start) return;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto now = cpu_ticks(pid);
      if (!now) return;
      if (*now - *start >= ticks) {
        ::kill(pid, SIGKILL);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
}

}  // namespace real_speech

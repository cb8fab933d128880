/*
 * Builds a temporary storage root that looks like an installed speech runtime and runs a real
 * WhisperRuntime against it. SpeechServerFixture creates the folder, installs the fake server,
 * then hands a TestHost to the runtime, which asks that host for model paths, the executable, the
 * clock and orphan records. Tests steer behaviour through the host's public fields and through the
 * JSON script written as each model file. What the fake was asked to do is read back from
 * JSON-lines files next to the model. Teardown stops the runtime first and waits for the output
 * readers before the folder goes away.
 */
#pragma once
// A speech runtime over the stand-in speech server: the fake installed as "whisper-server" in a
// runtimes folder with its current.json, scripted models (the model file is the fake's script)
// and a host whose live count, clock and storage root the test controls.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/digest.h"
#include "core/error.h"
#include "core/fs.h"
#include "local_ai_runtime/installed_runtime.h"
#include "local_ai_runtime/runtime_output.h"
#include "local_ai_runtime/speech_runtime.h"
#include "testing/temp_dir.h"

namespace speech_fixture {

namespace fs = std::filesystem;
using nlohmann::json;

class TestHost final : public local_ai_runtime::SpeechRuntimeHost {
 public:
  explicit TestHost(fs::path root) : root_(std::move(root)) {}
  // Checks only that the file exists, so a model becomes available as soon as
  // SpeechServerFixture::model() has written it, and a test gets the failure by using an id it
  // never wrote.
  core::Result<fs::path> whisper_model_path(std::string_view model_id) override {
    const fs::path p = root_ / "models" / (std::string(model_id) + ".bin");
    if (!fs::exists(p)) return core::fail("Whisper " + std::string(model_id) + " model is not installed or failed verification; download it in Settings");
    return p;
  }
  // The override wins when set, even if it holds a failure or an empty optional. Otherwise the
  // current record is read again on each call, so a test can reinstall or remove the runtime
  // between calls.
  core::Result<std::optional<local_ai_runtime::RuntimeExecutable>> runtime_executable() override {
    if (executable_override) return *executable_override;
    auto current = TRY(local_ai_runtime::read_current_runtime(root_ / "local-ai-runtimes" / "asr"));
    // No record means success with nothing installed, which is distinct from a failed read.
    if (!current) return std::optional<local_ai_runtime::RuntimeExecutable>();
    return std::optional<local_ai_runtime::RuntimeExecutable>(local_ai_runtime::RuntimeExecutable{
        root_ / "local-ai-runtimes" / "asr" / current->install_dir / current->package.executable,
        root_ / "local-ai-runtimes"});
  }
  local_ai_runtime::BackendPreference backend_preference() override { return preference; }
  core::Result<fs::path> model_storage_root() override { return root_; }
  uint64_t live_session_count() override { return live.load(); }
  // A configured failure returns before the insert, so a pid whose registration failed never
  // appears in registered.
  core::Status register_orphan(pid_t pid) override {
    std::lock_guard lock(mu);
    if (orphan_failure) return core::fail(*orphan_failure);
    registered.insert(pid);
    return {};
  }
  void forget_orphan(pid_t pid) override {
    std::lock_guard lock(mu);
    registered.erase(pid);
  }
  // The clock pointer is borrowed, so a clock set by a test must outlive its use by the runtime.
  const core::Clock& clock() override { return clock_ ? *clock_ : core::real_clock(); }

  std::atomic<uint64_t> live{0};
  local_ai_runtime::BackendPreference preference = local_ai_runtime::BackendPreference::Auto;
  // Three layers: the outer optional says whether to override at all, the Result whether the
  // lookup fails, and the inner optional whether a runtime is installed.
  std::optional<core::Result<std::optional<local_ai_runtime::RuntimeExecutable>>> executable_override;
  const core::Clock* clock_ = nullptr;
  // Guards registered and the read of orphan_failure; take it before inspecting the set while the
  // runtime may still be calling the host.
  std::mutex mu;
  std::set<pid_t> registered;
  // When set, the orphan record cannot be written, with this error.
  std::optional<core::Error> orphan_failure;

 private:
  fs::path root_;
};

// Signal 0 delivers nothing and only probes the pid. A child that has exited but has not been
// waited for still counts as existing.
inline bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

class SpeechServerFixture {
 public:
  SpeechServerFixture() {
    // Links in the temporary path are resolved once here, so paths derived from root_ are already
    // in resolved form.
    root_ = fs::canonical(dir_.path());
    fs::create_directories(root_ / "models");
    install_runtime();
    host = std::make_shared<TestHost>(root_);
    runtime = std::make_unique<local_ai_runtime::WhisperRuntime>(host);
  }
  ~SpeechServerFixture() {
    // Members are destroyed in reverse order of declaration, which would remove dir_ before
    // runtime. The explicit reset ends the runtime while its files still exist.
    runtime.reset();
    wait_for_readers();
  }

  const fs::path& root() const { return root_; }
  // Must match install_dir joined with package.executable in install_runtime(), because TestHost
  // rebuilds the same path from the record.
  fs::path executable() const { return root_ / "local-ai-runtimes" / "asr" / "whisper-1.0-cpu" / "bin" / "whisper-server"; }

  // Copies the fake into the runtimes folder and records it, as an installation would.
  void install_runtime() {
    const fs::path exe = executable();
    fs::create_directories(exe.parent_path());
    fs::copy_file(FAKE_SPEECH_SERVER, exe, fs::copy_options::overwrite_existing);
    fs::permissions(exe, fs::perms::owner_all);
    local_ai_runtime::InstalledRuntime installed;
    installed.package.component = local_ai_runtime::RuntimeComponent::Asr;
    installed.package.platform = "linux";
    installed.package.arch = "x86_64";
    installed.package.backend = "cpu";
    installed.package.version = "1.0";
    installed.package.archive = "asr.zip";
    installed.package.sha256 = std::string(64, 'a');
    installed.package.size_bytes = 1;
    installed.package.executable = "bin/whisper-server";
    installed.install_dir = "whisper-1.0-cpu";
    (void)local_ai_runtime::write_current_runtime(root_ / "local-ai-runtimes" / "asr", installed);
  }

  // A model whose file is the fake's script.
  fs::path model(const std::string& id, const json& script = json::object()) {
    const fs::path p = root_ / "models" / (id + ".bin");
    // The temporary stream closes at the end of the statement, so the script is fully written
    // before the path is returned. The default script is an empty object.
    std::ofstream(p) << script.dump();
    return p;
  }

  std::vector<json> starts(const std::string& id) const { return lines(root_ / "models" / (id + ".bin.starts.jsonl")); }
  std::vector<json> requests(const std::string& id) const { return lines(root_ / "models" / (id + ".bin.requests.jsonl")); }

  // A missing file yields an empty list, so "never started" reads as zero entries. A line that is
  // not valid JSON throws.
  static std::vector<json> lines(const fs::path& p) {
    std::vector<json> out;
    std::ifstream in(p);
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }

  static void wait_for_readers() {
    // Bounded, so a stuck reader delays a test by two minutes at most; reaching the deadline is
    // not reported.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (local_ai_runtime::running_output_readers() != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  std::shared_ptr<TestHost> host;
  std::unique_ptr<local_ai_runtime::WhisperRuntime> runtime;

 private:
  vtest::TempDir dir_;
  fs::path root_;
};

}  // namespace speech_fixture

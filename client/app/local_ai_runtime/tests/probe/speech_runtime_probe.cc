// A run of the program that starts a speech server through the real runtime, registered in the real
// orphan registry, prints the server's pid and then dies without any cleanup, as a crash would.
//   speech_runtime_probe <app data dir> <model file>
// With a third argument "exit" the runtime is a function-local static and the run ends through
// exit(), so the runtime is destroyed among the other statics and stops its server there.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/uuid.h"
#include "local_ai_runtime/installed_runtime.h"
#include "local_ai_runtime/speech_runtime.h"
#include "local_runtime_orphans/reaper.h"

namespace {

namespace fs = std::filesystem;

class ProbeHost final : public local_ai_runtime::SpeechRuntimeHost {
 public:
  ProbeHost(fs::path root, fs::path model, std::shared_ptr<local_runtime_orphans::Registry> registry)
      : root_(std::move(root)), model_(std::move(model)), registry_(std::move(registry)) {}
  core::Result<fs::path> whisper_model_path(std::string_view) override { return model_; }
  core::Result<std::optional<local_ai_runtime::RuntimeExecutable>> runtime_executable() override {
    const fs::path runtimes = root_ / local_runtime_orphans::kRuntimesFolder;
    auto current = TRY(local_ai_runtime::read_current_runtime(runtimes / "asr"));
    if (!current) return std::optional<local_ai_runtime::RuntimeExecutable>();
    return std::optional<local_ai_runtime::RuntimeExecutable>(local_ai_runtime::RuntimeExecutable{
        runtimes / "asr" / current->install_dir / current->package.executable, runtimes});
  }
  local_ai_runtime::BackendPreference backend_preference() override { return local_ai_runtime::BackendPreference::Auto; }
  core::Result<fs::path> model_storage_root() override { return root_; }
  uint64_t live_session_count() override { return 0; }
  core::Status register_orphan(pid_t pid) override { return local_runtime_orphans::register_child(*registry_, pid); }
  void forget_orphan(pid_t pid) override { local_runtime_orphans::unregister_child(*registry_, pid); }
  const core::Clock& clock() override { return core::real_clock(); }

 private:
  fs::path root_, model_;
  std::shared_ptr<local_runtime_orphans::Registry> registry_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::string_view(argv[3]) == "exit")) return 2;
  const bool exit_normally = argc == 4;
  auto registry = local_runtime_orphans::Registry::create(argv[1], core::new_uuid_v4());
  local_ai_runtime::WhisperRuntime* runtime = nullptr;
  if (exit_normally) {
    static local_ai_runtime::WhisperRuntime at_exit(std::make_shared<ProbeHost>(argv[1], argv[2], registry));
    runtime = &at_exit;
  } else {
    runtime = new local_ai_runtime::WhisperRuntime(std::make_shared<ProbeHost>(argv[1], argv[2], registry));
  }
  auto endpoint = runtime->ensure_whisper_server("base", nlohmann::json::object(), nullptr, false);
  if (!endpoint) {
    std::fprintf(stderr, "%s\n", endpoint.error().message.c_str());
    return 1;
  }
  std::printf("%d\n", static_cast<int>(*runtime->child_pid()));
  std::fflush(stdout);
  if (exit_normally) std::exit(0);
  ::raise(SIGKILL);
  return 0;
}

#pragma once
// The local speech runtime: at most one speech server child on a loopback port, shared by the live
// recogniser, batch transcription and the processing pipeline.
//
// States (all under the state lock):
//   absent  (no endpoint, empty child slot, backends kNoBackend)
//   running (endpoint, model path and id, child, backends set)
//   ensure_whisper_server: absent -> running, or running -> (stop) -> running for another model,
//     preference or a server that failed its health check;
//   clear_runtime_state and the destructor: running -> absent.
// A child that dies on its own stays in the slot until the next check notices it.
//
// Before every spawn the executable must lie in the runtimes folder and match the SHA-256 recorded
// when its package was installed; a changed or moved binary is never run.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/error.h"
#include "core/poison_mutex.h"
#include "core/process.h"
#include "local_ai_runtime/capability_gate.h"

namespace local_ai_runtime {

inline constexpr std::string_view kAsrRuntimeNotInstalled = "Local ASR runtime is not installed; download it in Settings";
inline constexpr std::string_view kYieldingStartup = "Yielding transcription startup to live recording";
inline constexpr std::string_view kCouldNotStart = "The local AI runtime could not start. Try again.";
inline constexpr std::string_view kBackendStateUnavailable = "Whisper backend state is unavailable";
inline constexpr std::string_view kExecutableOutside =
    "Installed whisper-server is outside the runtimes folder; reinstall it in Settings";
inline constexpr std::string_view kServerName = "whisper-server";
inline constexpr std::string_view kStartCancelled = "Processing cancelled";
inline constexpr auto kReadinessTimeout = std::chrono::seconds(30);
inline constexpr auto kReadinessPoll = std::chrono::milliseconds(200);
inline constexpr size_t kMaxChildTableEntries = 16;

// An installed server program.
struct RuntimeExecutable {
  std::filesystem::path path;
  std::filesystem::path runtimes_dir;  // the folder every installed runtime lies below
};

// What the runtime takes from the rest of the program.
class SpeechRuntimeHost {
 public:
  virtual ~SpeechRuntimeHost() = default;
  // The installed and verified model file of a speech model, or its error text.
  virtual core::Result<std::filesystem::path> whisper_model_path(std::string_view model_id) = 0;
  // Nothing when no speech runtime package is installed.
  virtual core::Result<std::optional<RuntimeExecutable>> runtime_executable() = 0;
  virtual BackendPreference backend_preference() = 0;
  virtual core::Result<std::filesystem::path> model_storage_root() = 0;
  virtual uint64_t live_session_count() = 0;
  virtual core::Status register_orphan(pid_t pid) = 0;
  virtual void forget_orphan(pid_t pid) = 0;
  virtual const core::Clock& clock() = 0;
};

// Nothing to go on, or the text to stop with.
using YieldCheck = std::function<core::Status()>;

class WhisperRuntime {
 public:
  explicit WhisperRuntime(std::shared_ptr<SpeechRuntimeHost> host);
  ~WhisperRuntime();
  WhisperRuntime(const WhisperRuntime&) = delete;
  WhisperRuntime& operator=(const WhisperRuntime&) = delete;

  // The endpoint of a server for `model_id`, reusing a healthy one. Holds the state lock for the
  // whole start, readiness wait included.
  core::Result<std::string> ensure_whisper_server(std::string_view model_id, nlohmann::json fields,
                                                  const YieldCheck& yield_check, bool is_live);
  // The running endpoint when it serves `model_id` and its child still owns it; otherwise an
  // ensure for a batch caller that gives way to live sessions and gives up once `cancel` (the
  // job's flag, may be null) is raised.
  core::Result<std::string> reuse_endpoint(std::string_view model_id, nlohmann::json fields,
                                           const std::atomic<int32_t>* cancel = nullptr);
  // A batch caller's check: gives way to live sessions and gives up once `cancel` is raised.
  YieldCheck batch_yield_check(const std::atomic<int32_t>* cancel);
  bool is_current_endpoint(std::string_view endpoint);
  // (owned, port), never waiting for the lock: (false, 0) when it is held or poisoned.
  std::pair<bool, uint16_t> current_endpoint_status();
  void clear_runtime_state();
  bool fallback_available();
  std::optional<std::string> model_id();
  // The backend the running child started on; none when no child runs or the lock is poisoned.
  std::optional<InferenceBackend> active_backend();

  // One start on one backend, replacing any running child: the attempt's own failure text, unlike
  // ensure, which reports only that no candidate started.
  core::Result<std::string> start_server(const std::filesystem::path& model_path, InferenceBackend backend,
                                         nlohmann::json fields, const YieldCheck& yield_check);

  // The state held by a restart on another backend, so that one restart runs at a time; the lock
  // goes with this object.
  class Restart {
   public:
    // The running server started under a backend the user chose, which allows no other.
    bool fallback_forbidden() const;
    // None when no running server's backend is known.
    std::optional<InferenceBackend> backend() const;
    // Stops the child and forgets endpoint and model; the backend becomes unknown.
    void stop_and_forget();
    core::Result<std::string> start(const RuntimeExecutable& executable, const std::filesystem::path& model_path,
                                    InferenceBackend backend, const nlohmann::json& fields,
                                    const YieldCheck& yield_check);
    // The started server, now running under the automatic choice.
    void record_started(std::string_view endpoint, const std::filesystem::path& model_path, std::string_view model_id,
                        InferenceBackend backend);

   private:
    friend class WhisperRuntime;
    Restart(WhisperRuntime& runtime, core::PoisonGuard guard) : runtime_(&runtime), guard_(std::move(guard)) {}
    WhisperRuntime* runtime_;
    core::PoisonGuard guard_;
  };
  // Fails with the poisoned-lock text.
  core::Result<Restart> lock_for_restart();
  SpeechRuntimeHost& host() { return *host_; }

  // For tests: the running child's pid, and the state lock to poison.
  std::optional<pid_t> child_pid();
  core::PoisonableMutex& state_mutex() { return mu_; }

 private:
  core::Result<std::string> start_whisper_server(const RuntimeExecutable& executable,
                                                 const std::filesystem::path& model_path, InferenceBackend backend,
                                                 const nlohmann::json& fields, const YieldCheck& yield_check);
  void stop_child();
  bool endpoint_is_healthy(std::string_view endpoint);
  bool child_owns_endpoint(std::string_view endpoint);

  std::shared_ptr<SpeechRuntimeHost> host_;
  core::PoisonableMutex mu_;
  // All guarded by mu_.
  std::optional<std::string> endpoint_;
  std::optional<std::filesystem::path> model_path_;
  std::optional<std::string> model_id_;
  std::optional<core::process::Child> child_;
  uint8_t active_backend_ = kNoBackend;
  uint8_t started_preference_ = kNoBackend;
};

// The speech server's thread count for a start now, from the processors this thread may run on.
uint32_t speech_server_threads();

// The correlation fields of a running child (tests and journal readers).
std::optional<nlohmann::json> child_table_entry(pid_t pid);
size_t child_table_size();

// "exit status: 3", "signal: 9 (SIGKILL)".
std::string exit_status_text(const core::process::ExitStatus& status);

// Base and token of an endpoint ("http://127.0.0.1:41234/v1" and the token); nothing without "/".
std::optional<std::pair<std::string, std::string>> split_endpoint(std::string_view endpoint);
// The explicit port of an http URL, nothing without one.
std::optional<uint16_t> endpoint_port(std::string_view endpoint);

// Binds 127.0.0.1:0 and returns the listener's descriptor and the port; kCouldNotStart otherwise.
core::Result<std::pair<int, uint16_t>> reserve_loopback_port();

}  // namespace local_ai_runtime

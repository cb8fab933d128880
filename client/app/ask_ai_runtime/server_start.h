#pragma once
// The start of a private language-model server child for one catalogue model: candidates in
// order, a fresh loopback port and access key per attempt, readiness through "/props" and proof
// of identity through an alias nonce listed by "/v1/models". Every call starts a new child; the
// returned server owns it and stops it when dropped.
//
// The access key reaches the child through its environment (LLAMA_API_KEY, the name the server
// reads), never its command line, which every local user can read in /proc. The environment is an
// allow-list.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ask_ai_experimental_runtime/runtime.h"
#include "ask_ai_runtime/child_registry.h"
#include "core/cancel.h"
#include "core/clock.h"
#include "core/error.h"
#include "local_ai_models/file_hash.h"

namespace ask_ai_runtime {

inline constexpr std::string_view kCancelled = "Ask AI was cancelled";
inline constexpr std::string_view kYieldingToLive = "Yielding local model startup to live recording";
inline constexpr std::string_view kUnsupportedBackend = "Unsupported local inference backend";
inline constexpr std::string_view kLlmRuntimeNotInstalled = "Local LLM runtime is not installed; download it in Settings";
inline constexpr std::string_view kStartupTimedOut = "local runtime startup timed out";
inline constexpr std::string_view kIdentityMismatch = "Local runtime identity did not match its child";
inline constexpr std::string_view kBuildIdentityMismatch =
    "Experimental runtime build identity does not match the pinned package";
inline constexpr std::string_view kPinnedBuild = ask_ai_experimental_runtime::kPinnedBuild;
inline constexpr std::string_view kApiKeyVariable = "LLAMA_API_KEY";
inline constexpr uint64_t kNoContextBound = std::numeric_limits<uint64_t>::max();

using ContinueCheck = local_ai_models::ContinueCheck;

// What a start needs of a catalogue entry whose weights were verified.
struct ServedModel {
  std::string id;
  std::string revision;
  std::string sha256;  // of the weights file
  std::filesystem::path weights_path;
  // `inference`
  std::string backend = "llama-server";
  uint64_t context_tokens = 0;
  uint64_t batch_size = 0;
  uint64_t ubatch_size = 0;
  bool chat_template = false;
  std::optional<std::string> reasoning;
  nlohmann::json inference_json = nlohmann::json::object();
  // `embedding_spec`: set for embedding models only.
  std::optional<std::string> pooling;
  nlohmann::json embedding_spec_json = nullptr;
  bool answer_role() const { return !pooling.has_value(); }
};

struct Projector {
  std::filesystem::path path;
  std::string sha256;
};

struct BackendCandidate {
  std::string name;
  std::vector<std::string> extra_arguments;
  uint64_t context_capacity = 16384;
};

// The rest of the program as a start sees it.
class StartHost {
 public:
  virtual ~StartHost() = default;
  virtual RuntimeChildRegistry& registry() = 0;
  // Whether the id is a catalogue model at all, and for an answer model the capability gate.
  virtual core::Result<bool> catalog_entry_is_answer_model(std::string_view model_id) = 0;
  virtual core::Status answer_model_capability_gate(std::string_view model_id, std::string_view stage) = 0;
  virtual core::Result<ServedModel> resolve_installed_model(std::string_view model_id, const ContinueCheck& check) = 0;
  // The installed standard runtime's server program; nothing when none is installed.
  virtual core::Result<std::optional<std::filesystem::path>> llm_runtime_executable() = 0;
  virtual core::Result<std::filesystem::path> experimental_runtime_executable(const ContinueCheck& check) = 0;
  virtual core::Result<Projector> verify_projector(std::string_view model_id, const ContinueCheck& check) = 0;
  // The `version` of the installed llm package, empty when none is installed.
  virtual core::Result<std::string> llm_package_version() = 0;
  virtual core::Result<std::vector<BackendCandidate>> backend_candidates(const core::CancelFlag* cancel) = 0;
  virtual std::optional<std::string> executable_digest(const std::filesystem::path& path) = 0;
  virtual uint64_t live_session_count() = 0;
  virtual const core::Clock& clock() = 0;
};

// A running server; dropping it stops the child.
class LocalRuntimeServer {
 public:
  LocalRuntimeServer(RuntimeChildRegistry& registry, RuntimeChildPtr child, uint16_t port, std::string access_key,
                     nlohmann::json runtime_fields, uint64_t context_tokens);
  ~LocalRuntimeServer();
  LocalRuntimeServer(LocalRuntimeServer&& other) noexcept;
  LocalRuntimeServer& operator=(LocalRuntimeServer&&) = delete;
  LocalRuntimeServer(const LocalRuntimeServer&) = delete;
  LocalRuntimeServer& operator=(const LocalRuntimeServer&) = delete;

  const std::string& base_address() const { return base_address_; }
  const std::string& access_key() const { return access_key_; }
  const nlohmann::json& runtime_fields() const { return runtime_fields_; }
  nlohmann::json& runtime_fields() { return runtime_fields_; }
  uint64_t context_tokens() const { return context_tokens_; }
  void set_context_tokens(uint64_t n) { context_tokens_ = n; }
  uint16_t port() const { return port_; }
  const RuntimeChildPtr& child() const { return child_; }
  pid_t pid() const { return child_ ? child_->pid : -1; }

 private:
  RuntimeChildRegistry* registry_;
  RuntimeChildPtr child_;
  uint16_t port_;
  std::string base_address_;
  std::string access_key_;
  nlohmann::json runtime_fields_;
  uint64_t context_tokens_;
};

// The base address while the child runs and holds its loopback listener; kCouldNotStart otherwise.
core::Result<std::string> ensure_server_alive(const LocalRuntimeServer& server);
// The base address with "/v1".
core::Result<std::string> openai_base_url(const LocalRuntimeServer& server);
// A predicate over a base address: true only for this server's "/v1" address while it is alive;
// anything else raises `lost`.
std::function<bool(std::string_view)> endpoint_guard(const LocalRuntimeServer& server,
                                                     std::shared_ptr<std::atomic<bool>> lost);

core::Status check_startup_interrupted(StartHost& host, const core::CancelFlag* cancel, bool yield_to_live);

core::Result<LocalRuntimeServer> start_server(StartHost& host, std::string_view model_id,
                                              const core::SharedCancelFlag& cancel, uint64_t requested_context,
                                              bool yield_to_live, bool multimodal,
                                              std::optional<nlohmann::json> trace_fields = std::nullopt);

// The command line of one attempt (exposed for tests of the table).
struct AttemptArguments {
  uint16_t port = 0;
  std::filesystem::path weights_path;
  std::string alias_nonce;
  uint64_t context = 0;
  std::optional<std::filesystem::path> projector;
  bool experimental = false;
};
std::vector<std::string> server_arguments(const ServedModel& model, const BackendCandidate& candidate,
                                          const AttemptArguments& attempt);
// "platform-default", or the GPU backend label the name gives ("CPU" -> "cpu").
std::string backend_label(std::string_view candidate_name);
// The context size of one attempt.
uint64_t attempt_context(const ServedModel& model, const BackendCandidate& candidate, uint64_t requested);

}  // namespace ask_ai_runtime

/*
 * Answers the questions a server start asks about the catalogue, the installed runtime and the
 * machine, mostly by forwarding them to other modules and converting the results. The storage root
 * is fetched through a callback on each query that needs it, so a failure to find it surfaces
 * there and not in the constructor. An error and an empty optional mean different things: the
 * first says the answer could not be determined, the second that nothing usable is installed. TRY
 * hands an error straight to the caller.
 */
#include "ask_ai_runtime/program_host.h"

#include "ask_ai_experimental_runtime/runtime.h"
#include "ask_ai_models/installed_models.h"
#include "inference_queue/inference_queue.h"
#include "local_ai_runtime/capability_gate.h"
#include "local_ai_runtime/installed_runtime.h"
#include "local_ai_runtime/server_launch.h"
#include "local_ai_runtime/speech_runtime_host.h"
#include "local_ai_runtime_packages/install.h"
#include "local_runtime_orphans/reaper.h"
#include "shared_objects/service_slots.h"
#include "transcript_timing/media_hash.h"

namespace ask_ai_runtime {

namespace fs = std::filesystem;
namespace lar = local_ai_runtime;

namespace {

// Shared by the executable lookup and the record query, so both read the same folder.
fs::path llm_component_dir(const fs::path& root) {
  return root / local_runtime_orphans::kRuntimesFolder / lar::component_name(lar::RuntimeComponent::Llm);
}

}  // namespace

// Copies the entry's texts into strings of its own. The weights path is taken as given and not
// checked again here.
ServedModel served_model(const ask_ai_models::LocalModelEntry& e, const fs::path& weights) {
  ServedModel m;
  m.id = std::string(e.id);
  m.revision = std::string(e.revision);
  m.sha256 = std::string(e.sha256);
  m.weights_path = weights;
  m.backend = std::string(e.inference.backend);
  m.context_tokens = e.inference.context_tokens;
  m.batch_size = e.inference.batch_size;
  m.ubatch_size = e.inference.ubatch_size;
  m.chat_template = e.inference.chat_template;
  // Left unset when the entry names no reasoning mode, so a start can tell absent from empty.
  if (e.inference.reasoning) m.reasoning = std::string(*e.inference.reasoning);
  m.inference_json = ask_ai_models::inference_spec_json(e.inference);
  // Only entries with an embedding spec fill pooling and the spec's JSON; for others both keep
  // their defaults.
  if (e.embedding_spec) {
    m.pooling = std::string(e.embedding_spec->pooling);
    m.embedding_spec_json = ask_ai_models::embedding_spec_json(*e.embedding_spec);
  }
  return m;
}

ProgramStartHost::ProgramStartHost(std::function<core::Result<fs::path>()> storage_root)
    : storage_root_(std::move(storage_root)) {}

ProgramStartHost::ProgramStartHost()
    : storage_root_([]() -> core::Result<fs::path> { return fs::path(TRY(shared_objects::model_storage_root())); }) {}

RuntimeChildRegistry& ProgramStartHost::registry() { return program_child_registry(); }

core::Result<bool> ProgramStartHost::catalog_entry_is_answer_model(std::string_view model_id) {
  // An unknown id comes back as the lookup's error, not as false.
  return TRY(ask_ai_models::catalog_entry(model_id)).role == ask_ai_models::ModelRole::Answer;
}

core::Status ProgramStartHost::answer_model_capability_gate(std::string_view model_id, std::string_view stage) {
  // Only success or failure matters here, so any value the gate returns is dropped.
  TRY(ask_ai_models::answer_model_capability_gate(model_id, stage));
  return {};
}

core::Result<ServedModel> ProgramStartHost::resolve_installed_model(std::string_view model_id, const ContinueCheck& check) {
  auto installed = TRY(ask_ai_models::resolve_installed_model(model_id, check));
  return served_model(installed.entry, installed.weights_path);
}

// An unreadable record or a path that fails its check is an error. No record, a backend this host
// does not run or a missing program gives an empty optional.
core::Result<std::optional<fs::path>> ProgramStartHost::llm_runtime_executable() {
  const fs::path root = TRY(storage_root_());
  const fs::path dir = llm_component_dir(root);
  auto current = TRY(lar::read_current_runtime(dir));
  if (!current) return std::optional<fs::path>();
  // The record's folder and program are plain relative paths, as the installer wrote them.
  TRY(lar::checked_runtime_path(current->install_dir));
  TRY(lar::checked_runtime_path(current->package.executable));
  // A package built for another backend than the setting asks for is not installed here.
  if (!lar::host_runtime_profile(root).runs_backend(current->package.backend)) return std::optional<fs::path>();
  // A record with folder v1 and program llama-server leads to dir/v1/llama-server.
  const fs::path install_dir = dir / current->install_dir;
  // A path that cannot be resolved below the install folder counts as not installed, and the
  // reason is dropped.
  auto path = lar::resolve_beneath(install_dir, current->package.executable);
  if (!path) return std::optional<fs::path>();
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link in the program's place is refused.
  // With the error code argument a missing file gives a status that is not a regular file, instead
  // of an exception.
  if (!fs::is_regular_file(fs::symlink_status(*path, ec))) return std::optional<fs::path>();
  return std::optional<fs::path>(*path);
}

// There is no empty answer here: a runtime that fails verification is reported as an error.
core::Result<fs::path> ProgramStartHost::experimental_runtime_executable(const ContinueCheck& check) {
  return ask_ai_experimental_runtime::verify_runtime_receipt_under(TRY(storage_root_()), check);
}

core::Result<Projector> ProgramStartHost::verify_projector(std::string_view model_id, const ContinueCheck& check) {
  auto path = TRY(ask_ai_models::verify_projector(model_id, check));
  // The digest is the one the catalogue's projector spec states; it is not computed from the file
  // at this point.
  return Projector{std::move(path), std::string(TRY(ask_ai_models::projector_spec(model_id)).sha256)};
}

// Returns the record as it stands, without the backend and file checks of llm_runtime_executable,
// so a record here does not prove that the program can be started.
core::Result<std::optional<lar::InstalledRuntime>> ProgramStartHost::installed_llm_runtime() {
  return lar::read_current_runtime(llm_component_dir(TRY(storage_root_())));
}

core::Result<local_ai_runtime_packages::RuntimePackageStatus> ProgramStartHost::installed_llm_status() {
  return local_ai_runtime_packages::installed_runtime(TRY(storage_root_()), lar::RuntimeComponent::Llm);
}

core::Result<std::string> ProgramStartHost::llm_package_version() {
  auto current = TRY(installed_llm_runtime());
  // An empty string means no package is recorded, while an unreadable record is an error.
  return current ? current->package.version : std::string();
}

core::Result<std::vector<BackendCandidate>> ProgramStartHost::backend_candidates(const core::CancelFlag* cancel) {
  auto root = storage_root_();
  // A missing root is not fatal here, unlike in the other queries: the preference falls back to
  // Auto.
  const auto preference = root ? lar::read_backend_preference(*root) : lar::BackendPreference::Auto;
  // The capability gate sizes each launch from one probe of the machine: the profile's own thread
  // count, whether or not a live session's speech server is at work beside it.
  const lar::GpuMemoryCheck sizes = [](std::optional<std::string_view> device) {
    const auto profile = lar::check_gpu_memory(device);
    lar::LaunchSizes out;
    out.cpu_threads = profile.cpu_threads;
    // An empty layer setting is left unset, so it is not passed on as an empty value.
    if (!profile.gpu_layers.empty()) out.gpu_layers = profile.gpu_layers;
    // Zero means the profile sets no context size and becomes kMaxLaunchContext; a value such as
    // 8192 is kept.
    out.context_tokens = profile.context_tokens != 0 ? profile.context_tokens : lar::kMaxLaunchContext;
    return out;
  };
  // Captures sizes and cancel by reference, so the builder must not be kept beyond this call.
  const lar::PlanBuilder<BackendCandidate> build = [&](lar::InferenceBackend b) -> core::Result<BackendCandidate> {
    // Only the Cpu backend is tied to the processor; any other one gets the platform's default
    // device.
    const lar::DeviceCandidate device = b == lar::InferenceBackend::Cpu ? lar::DeviceCandidate(lar::ProcessorDevice{})
                                                                        : lar::DeviceCandidate(lar::PlatformDefaultDevice{});
    auto launch = TRY(lar::server_launch_candidate(device, sizes, cancel));
    return BackendCandidate{launch.label, launch.arguments, launch.context_limit};
  };
  return lar::llm_backend_plans(preference, build, cancel);
}

std::optional<std::string> ProgramStartHost::executable_digest(const fs::path& path) {
  auto digest = transcript_timing::cached_file_sha256(path);
  // A failed hash gives no digest instead of an error, so the caller has to cope without one.
  if (!digest) return std::nullopt;
  return *digest;
}

uint64_t ProgramStartHost::live_session_count() {
  return inference_queue::LIVE_SESSIONS.load(std::memory_order_acquire);
}

const core::Clock& ProgramStartHost::clock() { return core::real_clock(); }

}  // namespace ask_ai_runtime

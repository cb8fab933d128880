/*
 * Connects the speech runtime to the program around it: settings, installed package record, model
 * files, live-session count and orphan registry. ProgramSpeechRuntimeHost forwards each request to
 * the module that answers it. A lookup of the server program takes the storage root, reads the
 * backend setting below it, turns that into a host profile and tests the installed record against
 * the profile. The process's single runtime is built on first use and published through an atomic
 * pointer, which lets the exit step find it without creating it.
 */
#include "local_ai_runtime/speech_runtime_host.h"

#include <sys/stat.h>

#include <atomic>

#include "local_ai_models/storage.h"
#include "local_ai_models/whisper_models.h"
#include "core/fs.h"
#include "core/owned_file.h"
#include "core/json.h"
#include "inference_queue/inference_queue.h"
#include "local_ai_runtime/installed_runtime.h"
#include "local_runtime_orphans/reaper.h"
#include "shared_objects/service_slots.h"

namespace local_ai_runtime {

namespace fs = std::filesystem;

const std::vector<RuntimePackage>& builtin_runtime_packages() {
  // A static local keeps the returned reference valid for the life of the process.
  static const std::vector<RuntimePackage> none;
  return none;
}

core::Result<std::optional<RuntimeExecutable>> installed_speech_executable(const fs::path& storage_root,
                                                                            const HostPlatform& host) {
  const fs::path runtimes_dir = storage_root / local_runtime_orphans::kRuntimesFolder;
  const fs::path component_dir = runtimes_dir / component_name(RuntimeComponent::Asr);
  auto current = TRY(read_current_runtime(component_dir));
  if (!current) return std::optional<RuntimeExecutable>();
  // Both paths come from the record on disk, so each is checked before it is joined to a folder.
  // An unacceptable one ends the lookup with an error, whatever backend the record names.
  const fs::path install_dir = component_dir / TRY(checked_runtime_path(current->install_dir));
  // Only the error matters here; the recorded text itself is used below.
  TRY(checked_runtime_path(current->package.executable));
  if (!host.runs_backend(current->package.backend)) return std::optional<RuntimeExecutable>();
  // A program that is gone leaves the runtime not installed; callers name that in their own words.
  std::error_code ec;
  // The test follows links, so a linked program passes here and is left for resolve_beneath to
  // refuse with an error. A failed lookup sets ec instead of throwing and counts as not installed.
  if (!fs::is_regular_file(install_dir / current->package.executable, ec)) return std::optional<RuntimeExecutable>();
  auto path = resolve_beneath(install_dir, current->package.executable);
  if (!path) return core::fail("Installed whisper-server not found: " + (install_dir / current->package.executable).string());
  return std::optional<RuntimeExecutable>(RuntimeExecutable{*path, runtimes_dir});
}

BackendPreference read_backend_preference(const fs::path& storage_root) {
  // An evaluation install ignores the saved setting, and the file is not even read.
  if (local_ai_models::evaluation_install()) return BackendPreference::Auto;
  auto text = core::fs::read_owned_file_or_set_aside(storage_root / "local-models.json", "local-models", std::nullopt, core::fs::kOwnedReadableByOthers);
  if (!text) return BackendPreference::Auto;
  auto value = core::json::parse(*text);
  if (!value || !value->is_object()) return BackendPreference::Auto;
  const auto& backend = core::json::member(*value, "backend");
  // The type is checked first because get<std::string> throws on any other JSON type.
  if (!backend.is_string()) return BackendPreference::Auto;
  return parse_backend_preference(backend.get<std::string>());
}

std::string backend_preference_name() {
  const auto root = local_ai_models::model_storage_root();
  return std::string(preference_name(root ? read_backend_preference(*root) : BackendPreference::Auto));
}

HostPlatform host_runtime_profile(const fs::path& storage_root) {
  // Read once, so that the backend list and the preference name in the profile agree. With "cuda"
  // saved, the list is {"cuda"} and the name "cuda"; with auto, the list is {"cpu"} and the name
  // "auto".
  const BackendPreference preference = read_backend_preference(storage_root);
  std::string backend = "cpu";
  if (preference == BackendPreference::Cuda) backend = "cuda";
  if (preference == BackendPreference::Vulkan) backend = "vulkan";
  return HostPlatform::running({backend}, std::string(preference_name(preference)));
}

core::Result<fs::path> ProgramSpeechRuntimeHost::whisper_model_path(std::string_view model_id) {
  return local_ai_models::whisper_model_path(model_id, local_ai_models::always_continue);
}

core::Result<std::optional<RuntimeExecutable>> ProgramSpeechRuntimeHost::runtime_executable() {
  const fs::path root = TRY(model_storage_root());
  // The same root serves the package record and the setting it is judged by.
  return installed_speech_executable(root, host_runtime_profile(root));
}

BackendPreference ProgramSpeechRuntimeHost::backend_preference() {
  auto root = model_storage_root();
  // An unavailable storage root is not an error here; it reads as the automatic choice.
  return root ? read_backend_preference(*root) : BackendPreference::Auto;
}

core::Result<fs::path> ProgramSpeechRuntimeHost::model_storage_root() {
  return fs::path(TRY(shared_objects::model_storage_root()));
}

uint64_t ProgramSpeechRuntimeHost::live_session_count() {
  // A snapshot: a session may start or end right after the load.
  return inference_queue::LIVE_SESSIONS.load(std::memory_order_acquire);
}

core::Status ProgramSpeechRuntimeHost::register_orphan(pid_t pid) { return local_runtime_orphans::register_child(pid); }

void ProgramSpeechRuntimeHost::forget_orphan(pid_t pid) { local_runtime_orphans::unregister_child(pid); }

const core::Clock& ProgramSpeechRuntimeHost::clock() { return core::real_clock(); }

namespace {
// Set once the program's runtime exists, so the exit step never makes one just to stop it.
std::atomic<WhisperRuntime*> g_program_runtime{nullptr};
}  // namespace

WhisperRuntime& program_speech_runtime() {
  // Never destroyed: a static destructor would stop the child after what that stop reaches is
  // gone, and threads still running at exit may hold it. The orderly exit stops its child.
  static WhisperRuntime* const runtime = [] {
    auto* made = new WhisperRuntime(std::make_shared<ProgramSpeechRuntimeHost>());
    // The release store pairs with the acquire load in stop_program_speech_runtime, so a thread
    // that sees the pointer also sees the finished object.
    g_program_runtime.store(made, std::memory_order_release);
    return made;
  }();
  return *runtime;
}

void stop_program_speech_runtime() {
  // A null pointer means no runtime was made, so there is no child to stop.
  if (WhisperRuntime* runtime = g_program_runtime.load(std::memory_order_acquire)) runtime->clear_runtime_state();
}

}  // namespace local_ai_runtime

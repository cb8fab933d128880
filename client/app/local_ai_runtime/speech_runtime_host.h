#pragma once
// The program's own surroundings of the speech runtime: the model storage root, the installed
// runtime package record, the backend setting, the live-session count and the orphan registry.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "local_ai_runtime/runtime_manifest.h"
#include "local_ai_runtime/speech_runtime.h"

namespace local_ai_runtime {

// The runtime packages this build knows of. None is published for linux-x86_64.
const std::vector<RuntimePackage>& builtin_runtime_packages();

// The speech runtime installed below `storage_root` ("local-ai-runtimes/asr/current.json"):
// nothing when no record is there, when it names a backend other than the host's first, or when
// its program is not a regular file; "Installed whisper-server not found: " when the program is
// reached through a link; the record's own errors otherwise.
core::Result<std::optional<RuntimeExecutable>> installed_speech_executable(const std::filesystem::path& storage_root,
                                                                            const HostPlatform& host);

// `backend` of local-models.json in the storage root; auto when unreadable.
BackendPreference read_backend_preference(const std::filesystem::path& storage_root);
// The name of that setting in the program's model storage ("auto" without one).
std::string backend_preference_name();

// This host under the backend setting of `storage_root`: auto and cpu prefer "cpu", the compute
// backend of this platform's packages; cuda and vulkan prefer the backend named, which no package
// here is built for, so a cpu package then counts as not installed.
HostPlatform host_runtime_profile(const std::filesystem::path& storage_root);

class ProgramSpeechRuntimeHost final : public SpeechRuntimeHost {
 public:
  core::Result<std::filesystem::path> whisper_model_path(std::string_view model_id) override;
  core::Result<std::optional<RuntimeExecutable>> runtime_executable() override;
  BackendPreference backend_preference() override;
  core::Result<std::filesystem::path> model_storage_root() override;
  uint64_t live_session_count() override;
  core::Status register_orphan(pid_t pid) override;
  void forget_orphan(pid_t pid) override;
  const core::Clock& clock() override;
};

// The process's one runtime, made on first use with the program's host and never destroyed.
WhisperRuntime& program_speech_runtime();
// The exit step: stops the program runtime's child when the runtime was ever made.
void stop_program_speech_runtime();

}  // namespace local_ai_runtime

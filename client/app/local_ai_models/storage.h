#pragma once
// The two storage roots of the local models (set once at start-up), the free-space check before a
// download, and the checks that make model verification give way to live recording.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "local_ai_models/file_hash.h"

namespace local_ai_models {

inline constexpr uint64_t kFreeSpaceMargin = 268'435'456;  // 256 MiB
inline constexpr std::string_view kProjectorDeferred = "Projector verification deferred during live recording";
inline constexpr std::string_view kModelDeferred = "Model verification deferred during live recording";

// A root that is already set stays; the later value is dropped.
void set_model_storage_root(const std::filesystem::path& root);
void set_data_root(const std::filesystem::path& root);
// "Local model storage is not initialized" before the root was set.
core::Result<std::filesystem::path> model_storage_root();
// The data root, else the model storage root.
core::Result<std::filesystem::path> data_root();
// Set once by a process that installs for an evaluation: its backend preference is "auto", so
// what it installs serves every later run whatever local-models.json says.
void set_evaluation_install();
bool evaluation_install();

// {"free_bytes","required_bytes","sufficient"} for the file system of `root`; journals
// "disk_space_checked". The margin is added with saturation.
core::Result<nlohmann::json> disk_space_check_at(const std::filesystem::path& root, uint64_t required_bytes);
core::Result<nlohmann::json> disk_space_check(uint64_t required_bytes);

// Go on while no live session holds local inference; otherwise set `deferred` and stop with the
// deferral text. `live_sessions` defaults to the inference queue's counter.
ContinueCheck projector_verification_live_check(std::atomic<bool>& deferred,
                                                std::function<uint64_t()> live_sessions = {});
ContinueCheck model_verification_live_check(std::atomic<bool>& deferred, std::function<uint64_t()> live_sessions = {});

}  // namespace local_ai_models

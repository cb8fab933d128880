#pragma once
// Where the application keeps its files, and the platform words it reports.
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace core::paths {

inline constexpr const char* kBundleIdentifier = "com.calbrest.vesperlyn";

// $XDG_DATA_HOME/com.calbrest.vesperlyn, default ~/.local/share/com.calbrest.vesperlyn; an
// override (tests) wins over both.
Result<std::filesystem::path> app_data_dir();
// $XDG_RUNTIME_DIR, or nothing when unset or not a private directory of ours.
std::optional<std::filesystem::path> runtime_dir();

void set_app_data_dir_override(std::optional<std::filesystem::path> dir);
void set_runtime_dir_override(std::optional<std::filesystem::path> dir);

// The machine this program was built for, in the words of the backend and the update helper.
#if defined(__aarch64__)
inline constexpr const char* kBuildArchitecture = "arm64";
#elif defined(__x86_64__)
inline constexpr const char* kBuildArchitecture = "x86_64";
#else
inline constexpr const char* kBuildArchitecture = "unknown";
#endif
// The same machine in the two-word vocabulary of the runtime backend and the update helper.
#if defined(__x86_64__)
inline constexpr const char* kArchitectureWord = "x64";
#else
inline constexpr const char* kArchitectureWord = kBuildArchitecture;
#endif

// "linux" where the system writes "macos".
std::string platform_os();
// The machine architecture ("x86_64", "aarch64") where the system writes "arm64".
std::string platform_arch();

}  // namespace core::paths

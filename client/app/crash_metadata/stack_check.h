#pragma once
// A faulting stack summary read back before it leaves the machine: the stated limits, the counts
// that follow from the source counts, and every frame against the rules it was written by.
#include <cstddef>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace crash_metadata {

// The limits a stack summary states: frames of the faulting thread, threads, images, image size.
inline constexpr size_t kFrameLimit = 64;
inline constexpr size_t kThreadLimit = 256;
inline constexpr size_t kImageLimit = 1024;
inline constexpr uint64_t kImageBytesLimit = 4'294'967'296ULL;

// The stack as its summary object again, or nothing when any rule fails.
std::optional<nlohmann::json> check_native_stack(const nlohmann::json& stack);

}  // namespace crash_metadata

#pragma once
// The shared words for failures and compute backends, for journal fields that must not carry the
// text itself.
#include <string>
#include <string_view>

namespace processing_progress {

// By the first rule that matches the ASCII-lower-cased text: "disk_full", "permission", "timeout",
// "cancelled", "not_found", "model", "authentication", "network", else "other".
std::string classify_error(std::string_view text);

// The first of "cuda", "vulkan", "metal", "directml", "coreml", "cpu" found in the ASCII-lower-cased
// text, else "unknown".
std::string_view parse_gpu_backend(std::string_view text);

}  // namespace processing_progress

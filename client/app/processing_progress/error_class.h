#pragma once
// The class of a failure text, for journal fields that must not carry the text itself.
#include <string>
#include <string_view>

namespace processing_progress {

// By the first rule that matches the ASCII-lower-cased text: "disk_full", "permission", "timeout",
// "cancelled", "not_found", "model", "authentication", "network", else "other".
std::string classify_error(std::string_view text);

}  // namespace processing_progress

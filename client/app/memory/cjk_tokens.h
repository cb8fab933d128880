#pragma once
// Ideograph tokens for retrieval over Chinese text.
#include <string>
#include <string_view>
#include <vector>

namespace memory {

// Each character in U+3400..U+9FFF, in order, as a one-character token; nothing else.
std::vector<std::string> collect_cjk_ideographs(std::string_view text);

}  // namespace memory

#pragma once
// Word tokens for keyword matching.
#include <string>
#include <string_view>
#include <vector>

namespace cloud_ai {

// The maximal runs of alphanumeric characters of at least 2 characters, in order and unchanged.
std::vector<std::string> word_tokens(std::string_view text);

}  // namespace cloud_ai

#pragma once
// Cuts of the assistant's texts by character (Unicode scalar value) counts, never inside a
// UTF-8 sequence.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ask_ai {

// The first `n` characters of the text (all of it when shorter).
std::string_view first_scalars(std::string_view text, size_t n);
// Consecutive pieces of `n` characters each, the last one shorter; none for the empty text.
std::vector<std::string_view> scalar_chunks(std::string_view text, size_t n);

}  // namespace ask_ai

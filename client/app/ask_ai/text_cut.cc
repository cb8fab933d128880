#include "ask_ai/text_cut.h"

namespace ask_ai {

namespace {

// Byte length of the first `n` characters: a continuation byte never starts one.
size_t prefix_bytes(std::string_view text, size_t n) {
  size_t i = 0;
  size_t seen = 0;
  while (i < text.size()) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == n) break;
      ++seen;
    }
    ++i;
  }
  return i;
}

}  // namespace

std::string_view first_scalars(std::string_view text, size_t n) { return text.substr(0, prefix_bytes(text, n)); }

std::vector<std::string_view> scalar_chunks(std::string_view text, size_t n) {
  std::vector<std::string_view> out;
  if (n == 0) return out;
  while (!text.empty()) {
    const size_t bytes = prefix_bytes(text, n);
    out.push_back(text.substr(0, bytes));
    text.remove_prefix(bytes);
  }
  return out;
}

}  // namespace ask_ai

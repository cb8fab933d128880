#pragma once
// What every fuzz target shares: the input as text, inputs split into parts, and checks of the
// properties a target asserts. A failed check prints what failed and aborts, so libFuzzer keeps
// the input as a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at each `separator`, into at most `parts` pieces (the last keeps the rest).
inline std::vector<std::string_view> split(std::string_view input, char separator, size_t parts) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < parts) {
    const size_t at = input.find(separator);
    if (at == std::string_view::npos) break;
    out.push_back(input.substr(0, at));
    input.remove_prefix(at + 1);
  }
  out.push_back(input);
  while (out.size() < parts) out.emplace_back();
  return out;
}

[[noreturn]] inline void fail(const char* check, const char* file, int line, std::string_view detail) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, check);
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace fuzz

// FUZZ_CHECK(condition) or FUZZ_CHECK(condition, detail text).
#define FUZZ_CHECK(cond, ...)                                                   \
  do {                                                                          \
    if (!(cond)) ::fuzz::fail(#cond, __FILE__, __LINE__, std::string_view{__VA_ARGS__}); \
  } while (0)

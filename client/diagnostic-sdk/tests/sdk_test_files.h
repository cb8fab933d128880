#pragma once
// Whole-file reads and writes the SDK's tests share.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace diagnostic_sdk::test_files {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void put(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace diagnostic_sdk::test_files

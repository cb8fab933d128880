/*
 * Builds a throwaway data folder with a prepared recorder library, and gives the tests small
 * helpers to read, write and list files and to make repeatable audio bytes.
 */
#pragma once
// A data folder with its recorder library for the receive-job tests, and a few file helpers.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "external_recorder/files/recorder_library.h"
#include "testing/temp_dir.h"

namespace rfiles_test {

namespace fs = std::filesystem;

// Members initialise in declaration order: data is built from dir, so dir must stay first.
struct Library {
  vtest::TempDir dir;
  fs::path data = dir.path() / "data";
  core::json::Value record;
  fs::path path;

  Library() {
    fs::create_directories(data);
    record = external_recorder::files::prepare_recorder_library(data).value();
    path = std::string(record["path"].get<std::string>());
  }
  fs::path jobs() const { return data / "recorder-demo" / "jobs"; }
};

// A missing file reads as an empty string and raises no error.
inline std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_all_to(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// The names in a folder, sorted, hidden ones included.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a missing folder gives an empty list instead of throwing.
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Unsigned arithmetic wraps at 32 bits, so equal seeds repeat the same bytes; seed 7 starts with
// byte 108.
inline std::string audio_bytes(size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  unsigned x = seed;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

}  // namespace rfiles_test

namespace rfiles_test {
// Names beginning with a dot are not counted.
inline size_t published_names_count(const Library& lib) {
  size_t n = 0;
  for (const auto& name : names_in(lib.path)) n += name.starts_with(".") ? 0 : 1;
  return n;
}
}  // namespace rfiles_test

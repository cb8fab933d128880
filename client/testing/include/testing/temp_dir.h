#pragma once
// Temporary folders for tests.
#include <filesystem>
#include <optional>
#include <string_view>

namespace vtest {

// A fresh private folder (mkdtemp under $TMPDIR, else /tmp), removed with everything in it when the
// TempDir is destroyed. Creation failure aborts the test program: no test can run without it.
// Not copyable; movable (the moved-from object owns nothing).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name; nothing is created.
  std::filesystem::path file(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Points core::paths' application data folder at a fresh TempDir for its lifetime, then clears the
// override again. Not thread-safe: the override is process-wide, so one at a time.
class ScopedDataDir {
 public:
  ScopedDataDir();
  ~ScopedDataDir();
  ScopedDataDir(const ScopedDataDir&) = delete;
  ScopedDataDir& operator=(const ScopedDataDir&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

}  // namespace vtest

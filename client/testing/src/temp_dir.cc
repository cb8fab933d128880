/*
 * Creates a unique folder for a test and deletes it with everything inside when its owner goes.
 * Ownership rests on path_ alone: moves hand it over and leave the source empty, and an empty path
 * means nothing to remove. ScopedDataDir points the app data override at such a folder for its own
 * lifetime.
 */
#include "testing/temp_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "core/paths.h"

namespace vtest {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X's inside this buffer, so path_ can
  // take it only after the call.
  std::string pattern = (base && *base ? std::string(base) : std::string("/tmp")) + "/vesperlyn-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "TempDir: mkdtemp(%s) failed: %s\n", pattern.c_str(), std::strerror(errno));
    std::abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Folders a test made read-only would stop the removal; give them back write access first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

// A plain move may leave any valid value behind; exchange guarantees the empty path that the
// destructor tests for.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // Takes over the old folder and deletes it at the end of this block.
    TempDir dying(std::move(*this));
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

ScopedDataDir::ScopedDataDir() { core::paths::set_app_data_dir_override(dir_.path()); }

// Runs before dir_ is destroyed, so the override is gone before its folder is. It clears the
// override and does not bring back an earlier one.
ScopedDataDir::~ScopedDataDir() { core::paths::set_app_data_dir_override(std::nullopt); }

}  // namespace vtest

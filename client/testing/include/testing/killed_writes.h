#pragma once
// What atomic replacements leave beside their target when they are killed before the rename, for
// tests of the readers that sweep them.
#include <chrono>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs.h"

namespace vtest {

struct LeftTemporaryFiles {
  std::vector<std::filesystem::path> stale;  // nobody holds them: their writers were killed
  core::fs::TempFile live;                   // a write still under way holds this one
};

// `killed` temporary files of killed writes to `target`, and one of a live write, each with a
// few bytes in it.
inline LeftTemporaryFiles leave_temporary_files(const std::filesystem::path& target, core::fs::TempNaming naming,
                                                size_t killed = 2) {
  LeftTemporaryFiles out;
  for (size_t i = 0; i <= killed; ++i) {
    auto temp = core::fs::create_temp_for(target, naming);
    EXPECT_TRUE(temp) << temp.error().message;
    if (!temp) break;
    EXPECT_TRUE(core::fs::write_all(temp->fd.get(), "{\"partial"));
    if (i == killed) {
      out.live = std::move(*temp);
    } else {
      out.stale.push_back(temp->path);  // its descriptors close here, as at the writer's death
    }
  }
  return out;
}

// A wall time by which every file written until now is old enough to be stale.
inline std::chrono::system_clock::time_point past_stale_age() {
  return std::chrono::system_clock::now() + core::fs::kStaleTempAge + std::chrono::minutes(1);
}

}  // namespace vtest

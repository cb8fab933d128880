#pragma once
// The media core writes a session log; in a test program it goes to a private folder, never into
// the real state folder. Including this header registers that once for the whole test program.
#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/temp_dir.h"

namespace vtest {

class MediaSessionLogInTestFolder : public ::testing::Environment {
 public:
  void SetUp() override { setenv("MALTORIN_SESSION_LOG", dir_.file("native.log").c_str(), 1); }

 private:
  TempDir dir_;
};

inline ::testing::Environment* const kMediaSessionLog =
    ::testing::AddGlobalTestEnvironment(new MediaSessionLogInTestFolder);

}  // namespace vtest

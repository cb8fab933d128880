#pragma once
// The model storage root for tests of the app library (it includes the app's header, so only their
// executables can use it). The root can be set once per process: every test of an executable
// shares this folder and keeps to its own model files in it (removing the large ones it made).
#include <filesystem>

#include "local_ai_models/storage.h"
#include "testing/temp_dir.h"

namespace vtest {

// A temporary folder, set as the model storage root at the first call and removed at exit.
inline const std::filesystem::path& model_storage_root() {
  static const TempDir dir;
  static const std::filesystem::path root = [] {
    local_ai_models::set_model_storage_root(dir.path());
    return dir.path();
  }();
  return root;
}

}  // namespace vtest

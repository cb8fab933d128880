#pragma once
// The data root the recorder library lives under in these tests: a folder of its own, apart from
// each test's application data folder, as once the workspace has been moved. The root can be set
// once per process, so every test of the executable shares it and starts from no library there.
#include <filesystem>

#include "local_ai_models/storage.h"
#include "testing/temp_dir.h"

namespace vtest {

inline std::filesystem::path recorder_data_root() {
  static const TempDir dir;
  static const bool set = [] {
    local_ai_models::set_data_root(dir.path());
    return true;
  }();
  (void)set;
  return *local_ai_models::data_root();
}

// The library folder of the data root, removed so that the next service start makes it anew.
inline std::filesystem::path fresh_recorder_library() {
  const std::filesystem::path library = recorder_data_root() / "recorder-library";
  std::filesystem::remove_all(library);
  return library;
}

}  // namespace vtest

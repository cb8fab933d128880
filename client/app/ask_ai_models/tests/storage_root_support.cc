/*
 * Points the model storage setting at one temporary directory on first use and hands every later
 * caller the same path.
 */
#include "storage_root.h"

#include "local_ai_models/storage.h"
#include "testing/temp_dir.h"

namespace ask_ai_models_test {

const std::filesystem::path& storage_root() {
  static const vtest::TempDir dir;
  // The initialiser of a static local runs once, even when several threads make the first call.
  static const std::filesystem::path root = [] {
    local_ai_models::set_model_storage_root(dir.path());
    return std::filesystem::path(dir.path());
  }();
  return root;
}

}  // namespace ask_ai_models_test

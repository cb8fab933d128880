#pragma once
// The model storage root is set once per process: every test of this executable shares it and
// keeps to its own model files (and removes the large ones it made).
#include <filesystem>

namespace ask_ai_models_test {
const std::filesystem::path& storage_root();
}

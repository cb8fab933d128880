#pragma once
// The model storage root is set once per process: every test of this executable shares it and
// keeps to its own model files.
#include <filesystem>

namespace model_catalog_test {
const std::filesystem::path& storage_root();
}

/*
 * Checks how error text maps to an error class and how device text maps to a GPU backend name,
 * with table rows whose text fits more than one rule.
 */
#include "processing_progress/error_class.h"

#include <gtest/gtest.h>

namespace processing_progress {
namespace {

// Order matters: "monkey" shows that a bare "key" means authentication, yet "missing key" must
// give not_found.
TEST(ClassifyError, FirstMatchingRuleDecides) {
  const std::pair<const char*, const char*> cases[] = {
      {"No space left on device", "disk_full"},
      {"DISK FULL", "disk_full"},
      {"Permission denied (os error 13)", "permission"},
      {"Access Denied", "permission"},
      {"Connection timed out", "timeout"},
      {"Request cancelled by user", "cancelled"},
      {"Model file not found", "not_found"},
      {"missing key", "not_found"},
      {"model load failed", "model"},
      {"Invalid API key", "authentication"},
      {"Unauthorized", "authentication"},
      {"monkey", "authentication"},
      {"Failed to connect to server", "network"},
      {"", "other"},
      {"\xc3\x84rger", "other"},
  };
  for (auto [text, cls] : cases) EXPECT_EQ(classify_error(text), cls) << text;
}

TEST(ParseGpuBackend, FirstNameInListOrderDecides) {
  // The position in the text does not count: "cpu+cuda" gives cuda and "coreml+cpu" gives coreml,
  // so cpu yields to both.
  const std::pair<const char*, const char*> cases[] = {
      {"NVIDIA CUDA 12", "cuda"},   {"Apple METAL", "metal"},         {"coreml+cpu", "coreml"},
      {"metal, cpu fallback", "metal"}, {"cpu+cuda", "cuda"},       {"Vulkan0", "vulkan"},
      {"DirectML", "directml"},     {"opencl", "unknown"},            {"", "unknown"},
  };
  for (auto [text, name] : cases) EXPECT_EQ(parse_gpu_backend(text), name) << text;
}

}  // namespace
}  // namespace processing_progress

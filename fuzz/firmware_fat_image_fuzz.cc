// The nested firmware image as a file from anywhere: a walk fails with one of its codes or lists
// files within its budgets, each file's bytes its declared size, the bytes read in total within
// the extraction budget.
#include <span>
#include <string>

#include "firmware_package/fat_image.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto listing = firmware_package::parse_fat_image(std::span(data, size), std::nullopt);
  if (!listing) {
    const std::string& code = listing.error().message;
    FUZZ_CHECK(code.rfind("fat_", 0) == 0, "an unknown failure code");
    return 0;
  }
  FUZZ_CHECK(listing->files.size() <= firmware_package::kFatMaxFiles, "files over the budget");
  uint64_t total = 0;
  for (const auto& file : listing->files) {
    FUZZ_CHECK(!file.path.empty() && file.path.front() != '/', "a path without a name");
    FUZZ_CHECK(file.status == "readable" || file.status == "empty", "an unknown status");
    if (file.status == "empty") continue;
    const auto it = listing->file_bytes.find(file.path);
    FUZZ_CHECK(it != listing->file_bytes.end() && it->second.size() == file.size_bytes, "bytes that are not the file");
    total += file.size_bytes;
  }
  FUZZ_CHECK(total <= std::min<uint64_t>(size, firmware_package::kFatExtractionBudget), "more bytes than the budget");
  auto normalised = *listing;
  (void)firmware_package::normalize_listing(normalised, std::nullopt);
  return 0;
}

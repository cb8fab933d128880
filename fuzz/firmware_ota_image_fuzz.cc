// The over-the-air image from anywhere: the tolerant reader fails with one of its codes or gives
// files inside the data area, and the strict check never accepts what the reader refuses.
#include <span>
#include <string>

#include "firmware_package/ota_image.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> image(data, size);
  const auto read = firmware_package::parse_ota_image(image);
  if (read) {
    FUZZ_CHECK(read->files.size() <= 64, "more files than the directory holds");
    for (const auto& f : read->files)
      FUZZ_CHECK(f.offset >= read->data_offset && f.offset + f.length <= read->data_end && read->data_end <= size,
                 "a file outside the data area");
  } else {
    const std::string& code = read.error().message;
    FUZZ_CHECK(code.rfind("aota_", 0) == 0, "an unknown failure code");
  }
  const auto strict = firmware_package::check_built_ota_image(image);
  if (strict) FUZZ_CHECK(read.has_value(), "the strict check passed what the reader refused");
  return 0;
}

// "TEMP.bin" from anywhere: the wrapper reader either refuses with one of the conversion's codes or
// answers at most the 2 MiB the wrapper may declare, never more than it declared.
#include <cstring>
#include <span>
#include <string>

#include "core/little_endian.h"
#include "firmware_package/temp_payload.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const auto read = firmware_package::unwrap_temp_payload(bytes);
  if (read) {
    if (size >= 4 && std::memcmp(data, "AOTA", 4) == 0) {
      FUZZ_CHECK(read->size() == size, "a plain image changed");
    } else {
      FUZZ_CHECK(read->size() <= firmware_package::kMaxInnerImageBytes, "decoded past the inner image's limit");
      FUZZ_CHECK(read->size() == core::le32(data + 12), "decoded other than the declared length");
    }
  } else {
    const std::string& code = read.error().message;
    FUZZ_CHECK(code == "firmware_conversion_failed" || code == "firmware_conversion_too_large", "an unknown failure code");
  }
  return 0;
}

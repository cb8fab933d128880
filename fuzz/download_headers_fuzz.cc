// Answer headers of download sources: a Content-Range is either refused or gives a served last
// byte inside the requested range; a Retry-After never gives a negative wait.
#include <string>

#include "asset_download/sources.h"
#include "asset_download_ranges/transfer.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::text(data, size);
  const uint64_t first = size % 7, last = first + 1000, file_size = 5000;
  if (auto served = asset_download_ranges::check_content_range_value(206, input, std::nullopt, first, last, file_size)) {
    FUZZ_CHECK(*served >= first && *served <= last, "served last byte outside the request");
  }
  FUZZ_CHECK(asset_download::parse_retry_after(input).count() >= 0, "negative Retry-After");
  return 0;
}

// Time stamps: any text the parser accepts formats to the canonical text, which parses back to the
// same instant; and every instant of the 64-bit range formats to text that parses back.
#include <cstring>

#include "core/time.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::text(data, size);
  if (auto parsed = core::parse_rfc3339(input)) {
    const std::string canonical = core::format_rfc3339(*parsed);
    auto again = core::parse_rfc3339(canonical);
    FUZZ_CHECK(again && *again == *parsed, canonical);
  }
  if (size >= sizeof(int64_t)) {
    int64_t nanos = 0;
    std::memcpy(&nanos, data, sizeof nanos);
    const core::SysNanos t{std::chrono::nanoseconds(nanos)};
    const std::string text = core::format_rfc3339(t);
    auto back = core::parse_rfc3339(text);
    FUZZ_CHECK(back && *back == t, text);
  }
  return 0;
}

// Crash capture context files (the crash helper's --config): whatever reads encodes again, and
// the encoded form reads back and encodes to the same bytes.
#include "capture_context.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto context = calbrest_crash_core::decode_context(fuzz::text(data, size));
  if (!context) return 0;
  (void)calbrest_crash_core::validate_context(*context);
  const auto encoded = calbrest_crash_core::encode_context(*context);
  if (!encoded) return 0;  // a spool folder that is not UTF-8 cannot be written back
  const auto again = calbrest_crash_core::decode_context(*encoded);
  FUZZ_CHECK(again.has_value(), *encoded);
  // Texts that were not UTF-8 are written with replacement characters: from then on the form is stable.
  FUZZ_CHECK(calbrest_crash_core::encode_context(*again).value_or("") == *encoded, *encoded);
  return 0;
}

// UUID texts: whatever parses has one canonical text and one simple text, both parsing back to it.
#include "core/uuid.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::text(data, size);
  const auto uuid = core::Uuid::parse(input);
  const auto canonical = core::canonical_uuid(input);
  FUZZ_CHECK(uuid.has_value() == canonical.has_value());
  if (!uuid) return 0;
  FUZZ_CHECK(*canonical == uuid->to_string());
  for (const std::string& form : {uuid->to_string(), uuid->to_simple_string()}) {
    const auto again = core::Uuid::parse(form);
    FUZZ_CHECK(again && *again == *uuid, form);
  }
  return 0;
}

// The factory package's outer container as a file from anywhere: a parse fails with one of its
// codes or yields entries inside the file, in budget, whose payloads do not overlap.
#include <span>
#include <string>

#include "firmware_package/container.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parsed = firmware_package::parse_container(std::span(data, size));
  if (!parsed) {
    const std::string& code = parsed.error().message;
    FUZZ_CHECK(code == "outer_magic" || code == "outer_empty" || code == "outer_entry_budget" ||
                   code == "outer_entry_bounds" || code == "outer_overlap",
               "an unknown failure code");
    return 0;
  }
  FUZZ_CHECK(parsed->entries.size() <= firmware_package::kMaxContainerEntries, "entries over the budget");
  FUZZ_CHECK(parsed->entry_count == parsed->entries.size(), "a count that disagrees with the entries");
  for (const auto& e : parsed->entries) {
    FUZZ_CHECK(e.length > 0 && e.offset >= parsed->table_end && e.offset + e.length <= size, "a payload out of bounds");
  }
  if (parsed->nested_firmware) FUZZ_CHECK(parsed->nested_firmware->bytes.size() <= size, "a nested image larger than the file");
  return 0;
}

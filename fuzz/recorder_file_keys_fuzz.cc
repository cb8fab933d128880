// Recorder listings as the device sends them: a file key is found or not, never a crash, and a
// key is always 64 lower-case hex digits. The input is "<file id>\n<listing JSON>".
#include <string>

#include "external_recorder/deletion/file_keys.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzz::split(fuzz::text(data, size), '\n', 2);
  const auto listing = nlohmann::json::parse(parts[1], nullptr, false);
  if (listing.is_discarded()) return 0;
  if (auto key = external_recorder::deletion::file_key_of_item(listing, "device", parts[0])) {
    FUZZ_CHECK(key->size() == 64 && key->find_first_not_of("0123456789abcdef") == std::string::npos,
               "a file key that is not a digest");
  }
  return 0;
}

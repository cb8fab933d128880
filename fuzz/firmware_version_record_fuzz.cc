// "param.bin" from anywhere. The first byte: bit 0 masks the record with the second byte, bit 1
// writes a correct checksum first, so that the text fields are reached. A failure is one of the two
// conversion codes (never the checksum's when it was written); a record has names of 1 to 31 bytes
// of UTF-8 without control characters.
#include <span>
#include <string>
#include <vector>

#include "core/unicode.h"
#include "external_recorder/transport/standard_ota/ota_frames.h"
#include "firmware_package/manifest.h"
#include "harness.h"

namespace {

void check_version_text(const std::string& text) {
  FUZZ_CHECK(!text.empty() && text.size() <= 31, text);
  FUZZ_CHECK(core::unicode::is_valid_utf8(text) && core::unicode::trim(text) == text, text);
  for (const char32_t c : core::unicode::decode_utf8(text))
    FUZZ_CHECK(c >= 0x20 && !(c >= 0x7F && c <= 0x9F), text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool masked = (data[0] & 1) != 0;
  const bool fix_checksum = (data[0] & 2) != 0;
  const uint8_t mask_value = data[1];
  std::vector<uint8_t> record(data + 2, data + size);
  if (fix_checksum && record.size() >= 872) {
    const uint32_t crc = external_recorder::transport::standard_ota::crc32(std::span(record).subspan(744, 124));
    for (size_t i = 0; i < 4; ++i) record[868 + i] = static_cast<uint8_t>(crc >> (8 * i));
  }
  const std::optional<uint8_t> mask = masked ? std::optional<uint8_t>(mask_value) : std::nullopt;
  // The record as written is the unmasked form; the file holds it masked.
  const auto stored = mask ? firmware_package::unmask_bytes(record, *mask) : record;
  const auto read = firmware_package::read_version_record(stored, mask);
  if (!read) {
    const std::string& code = read.error().message;
    FUZZ_CHECK(code == "firmware_conversion_unsupported" || code == "firmware_conversion_failed", code);
    FUZZ_CHECK(!(fix_checksum && code == "firmware_conversion_failed"), "a correct checksum refused");
    return 0;
  }
  FUZZ_CHECK(record.size() >= 872, "a record shorter than its layout");
  check_version_text(read->version_name);
  check_version_text(read->board_name);
  return 0;
}

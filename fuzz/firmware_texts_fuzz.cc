// The package's small-text readers from anywhere (the first byte picks one): decoding gives UTF-8
// under one of its labels, an element text is a trimmed piece of the text without a nested element,
// and a number reads back from its decimal and hexadecimal forms.
#include <fmt/format.h>

#include <span>
#include <string>

#include "core/unicode.h"
#include "firmware_package/texts.h"
#include "firmware_package/manifest.h"
#include "harness.h"

namespace {

void fuzz_decoding(std::span<const uint8_t> bytes) {
  // The second byte, when odd, brings a mask: the third.
  std::optional<uint8_t> mask;
  if (bytes.size() >= 2 && (bytes[0] & 1) != 0) {
    mask = bytes[1];
    bytes = bytes.subspan(2);
  } else if (!bytes.empty()) {
    bytes = bytes.subspan(1);
  }
  const auto decoded = firmware_package::decode_text(bytes, mask);
  FUZZ_CHECK(decoded.has_value() == !bytes.empty(), "an input under 2 MiB without text, or an empty one with text");
  if (!decoded) return;
  FUZZ_CHECK(core::unicode::is_valid_utf8(decoded->text), "decoded text that is not UTF-8");
  const std::string& label = decoded->label;
  if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
    FUZZ_CHECK(label == "utf-16be-bom", "a big-endian mark read otherwise");
  } else if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    FUZZ_CHECK(label == "utf-16le-bom", "a little-endian mark read otherwise");
  } else if (mask && label != "plain") {
    FUZZ_CHECK(label == fmt::format("xor-0x{:02x}", *mask), label);
  } else {
    FUZZ_CHECK(label == "plain", label);
  }
}

void fuzz_element(std::string_view input) {
  const auto parts = fuzz::split(input, '\x01', 2);
  const std::string_view tag = parts[0].substr(0, 32);
  const auto found = firmware_package::xml_tag_text(parts[1], tag);
  if (!found) return;
  FUZZ_CHECK(!found->empty() && found->size() <= 512, "an element text out of its bounds");
  FUZZ_CHECK(found->find('<') == std::string::npos, "an element text holding an element");
  FUZZ_CHECK(core::unicode::trim(*found) == *found, "an untrimmed element text");
  FUZZ_CHECK(parts[1].find(*found) != std::string_view::npos, "an element text not in the text");
}

void fuzz_number(std::string_view input) {
  const auto value = firmware_package::parse_number_text(std::string(input));
  if (!value) return;
  FUZZ_CHECK(firmware_package::parse_number_text(fmt::format("{}", *value)) == value, "the decimal form reads otherwise");
  FUZZ_CHECK(firmware_package::parse_number_text(fmt::format("0x{:X}", *value)) == value, "the hexadecimal form reads otherwise");
  FUZZ_CHECK(input.find('-') == std::string_view::npos, "a negative number read");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: fuzz_decoding(rest); break;
    case 1: fuzz_element(fuzz::text(rest.data(), rest.size())); break;
    default: fuzz_number(fuzz::text(rest.data(), rest.size())); break;
  }
  return 0;
}

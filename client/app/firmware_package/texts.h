#pragma once
// The package's small texts: decoding (UTF-16 with a byte-order mark, masked, or plain) and the
// plain-text element search its manifests are read with (there is no XML parser).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace firmware_package {

inline constexpr size_t kMaxDecodedInput = 2 * 1024 * 1024;

struct DecodedText {
  std::string text;   // UTF-8
  std::string label;  // "utf-16be-bom", "utf-16le-bom", "xor-0xNN" or "plain"
};

// Nothing for an empty input or one over 2 MiB. Without a mask (this build's settings carry none)
// no text is read as masked.
std::optional<DecodedText> decode_text(std::span<const uint8_t> bytes, std::optional<uint8_t> mask);
// The trimmed content of the first element named `tag` (a name that begins with `tag` matches too);
// nothing when it is empty, over 512 bytes or holds another element. Entities are kept.
std::optional<std::string> xml_tag_text(std::string_view text, std::string_view tag);

}  // namespace firmware_package

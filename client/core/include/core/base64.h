#pragma once
// Standard Base64 (RFC 4648), read strictly: padding required, no line breaks or other characters,
// and the unused bits of the last group zero, so one byte sequence has exactly one text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core {

std::optional<std::vector<uint8_t>> decode_base64_strict(std::string_view text);
std::string encode_base64(std::span<const uint8_t> bytes);

}  // namespace core

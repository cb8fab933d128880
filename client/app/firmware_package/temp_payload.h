#pragma once
// "TEMP.bin": the inner over-the-air image compressed as one xz stream (preset 6, CRC-32 check)
// behind a 16-byte "LZMA" header. Decoding is bounded by the declared size and a 64 MiB decoder
// memory limit, so a hostile stream cannot grow without end.
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

namespace firmware_package {

inline constexpr uint64_t kMaxInnerImageBytes = 2 * 1024 * 1024;
inline constexpr uint64_t kXzMemoryLimit = 64 * 1024 * 1024;

// "firmware_conversion_failed" on any failure or an output without the expected stream form.
core::Result<std::vector<uint8_t>> xz_compress(std::span<const uint8_t> input);
// Exactly `uncompressed` bytes from exactly `compressed` input bytes; "firmware_conversion_too_large"
// as soon as the output passes uncompressed + 1, else "firmware_conversion_failed".
core::Result<std::vector<uint8_t>> xz_decompress(std::span<const uint8_t> stream, uint64_t compressed, uint64_t uncompressed);
// The header and the stream; "firmware_conversion_too_large" when a length needs more than 32 bits.
core::Result<std::vector<uint8_t>> wrap_lzma(std::span<const uint8_t> stream, uint64_t uncompressed);
// A plain "AOTA" image as it is, or the decoded "LZMA" wrapper; else "firmware_conversion_failed".
core::Result<std::vector<uint8_t>> unwrap_temp_payload(std::span<const uint8_t> bytes);
// Whether a stream starts with the header, flags and LZMA2 block header the converter writes.
bool has_expected_xz_form(std::span<const uint8_t> stream);

}  // namespace firmware_package

#include "firmware_package/temp_payload.h"

#include <lzma.h>

#include <algorithm>
#include <cstring>

#include "core/little_endian.h"

namespace firmware_package {

namespace {

std::unexpected<core::Error> temp_payload_failure(const char* code) { return std::unexpected(core::Error(code, code)); }

struct XzStream {
  lzma_stream s = LZMA_STREAM_INIT;
  XzStream() = default;
  XzStream(const XzStream&) = delete;
  XzStream& operator=(const XzStream&) = delete;
  ~XzStream() { lzma_end(&s); }
};

void put_le32_temp(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

bool has_expected_xz_form(std::span<const uint8_t> stream) {
  static constexpr uint8_t kHeader[] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00, 0x00, 0x01};
  static constexpr uint8_t kBlock[] = {0x02, 0x00, 0x21, 0x01};
  return stream.size() >= 16 && std::equal(std::begin(kHeader), std::end(kHeader), stream.begin()) &&
         std::equal(std::begin(kBlock), std::end(kBlock), stream.begin() + 12);
}

core::Result<std::vector<uint8_t>> xz_compress(std::span<const uint8_t> input) {
  XzStream xz;
  if (lzma_easy_encoder(&xz.s, 6, LZMA_CHECK_CRC32) != LZMA_OK) return temp_payload_failure("firmware_conversion_failed");
  std::vector<uint8_t> out(lzma_stream_buffer_bound(input.size()));
  xz.s.next_in = input.data();
  xz.s.avail_in = input.size();
  xz.s.next_out = out.data();
  xz.s.avail_out = out.size();
  if (lzma_code(&xz.s, LZMA_FINISH) != LZMA_STREAM_END) return temp_payload_failure("firmware_conversion_failed");
  out.resize(xz.s.total_out);
  if (!has_expected_xz_form(out)) return temp_payload_failure("firmware_conversion_failed");
  return out;
}

core::Result<std::vector<uint8_t>> xz_decompress(std::span<const uint8_t> stream, uint64_t compressed, uint64_t uncompressed) {
  if (uncompressed == 0 || compressed > stream.size()) return temp_payload_failure("firmware_conversion_failed");
  XzStream xz;
  if (lzma_stream_decoder(&xz.s, kXzMemoryLimit, 0) != LZMA_OK) return temp_payload_failure("firmware_conversion_failed");
  xz.s.next_in = stream.data();
  xz.s.avail_in = stream.size();
  std::vector<uint8_t> out;
  uint8_t chunk[8192];
  for (;;) {
    xz.s.next_out = chunk;
    xz.s.avail_out = sizeof chunk;
    const lzma_ret ret = lzma_code(&xz.s, LZMA_FINISH);
    out.insert(out.end(), chunk, chunk + (sizeof chunk - xz.s.avail_out));
    if (out.size() > uncompressed + 1) return temp_payload_failure("firmware_conversion_too_large");
    if (ret == LZMA_STREAM_END) break;
    if (ret != LZMA_OK) return temp_payload_failure("firmware_conversion_failed");
  }
  if (out.size() != uncompressed || xz.s.total_in != compressed) return temp_payload_failure("firmware_conversion_failed");
  return out;
}

core::Result<std::vector<uint8_t>> wrap_lzma(std::span<const uint8_t> stream, uint64_t uncompressed) {
  if (stream.size() > UINT32_MAX || uncompressed > UINT32_MAX) return temp_payload_failure("firmware_conversion_too_large");
  std::vector<uint8_t> out = {'L', 'Z', 'M', 'A'};
  out.reserve(16 + stream.size());
  put_le32_temp(out, 16);
  put_le32_temp(out, static_cast<uint32_t>(stream.size()));
  put_le32_temp(out, static_cast<uint32_t>(uncompressed));
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}

core::Result<std::vector<uint8_t>> unwrap_temp_payload(std::span<const uint8_t> b) {
  if (b.size() >= 4 && std::memcmp(b.data(), "AOTA", 4) == 0) return std::vector<uint8_t>(b.begin(), b.end());
  if (b.size() < 32 || std::memcmp(b.data(), "LZMA", 4) != 0 || core::le32(&b[4]) != 16)
    return temp_payload_failure("firmware_conversion_failed");
  const uint64_t compressed = core::le32(&b[8]);
  const uint64_t uncompressed = core::le32(&b[12]);
  const auto stream = b.subspan(16);
  if (stream.size() != compressed || uncompressed > kMaxInnerImageBytes || !has_expected_xz_form(stream))
    return temp_payload_failure("firmware_conversion_failed");
  return xz_decompress(stream, compressed, uncompressed);
}

}  // namespace firmware_package

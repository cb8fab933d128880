/*
 * Builds WAV headers for 16-bit PCM as byte vectors in memory. Both public builders take the
 * common start from riff_and_format, then append the rest of their fmt chunk, if there is one, and
 * the data chunk's tag and size. Since everything is appended, the order of the calls is the file
 * layout, and the sizes passed to riff_and_format must match what is appended afterwards.
 */
#include "wav_header.h"

#include <cstring>

namespace maltorin::wav {

namespace {
void put_tag(std::vector<uint8_t>& b, const char* tag) { b.insert(b.end(), tag, tag + std::strlen(tag)); }
void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v & 0xff));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xff));
}
// RIFF chunk and the fmt chunk up to its bits per sample, for 16-bit samples; `fmt_bytes` is the
// size of the whole fmt chunk body and `header_bytes` that of the header the caller completes.
std::vector<uint8_t> riff_and_format(uint32_t header_bytes, uint32_t fmt_bytes, uint16_t format_tag,
                                     uint32_t sample_rate, uint16_t channels, uint32_t data_bytes) {
  std::vector<uint8_t> b;
  b.reserve(header_bytes);
  put_tag(b, "RIFF");
  // The RIFF size leaves out its own tag and size field, hence the 8: 32000 data bytes after a
  // 44-byte header give 32036.
  put32(b, data_bytes + header_bytes - 8);
  put_tag(b, "WAVEfmt ");
  put32(b, fmt_bytes);
  put16(b, format_tag);
  put16(b, channels);
  put32(b, sample_rate);
  put32(b, sample_rate * channels * 2);
  put16(b, static_cast<uint16_t>(channels * 2));
  put16(b, 16);
  return b;
}
}  // namespace

std::vector<uint8_t> pcm16_header(uint32_t sample_rate, uint16_t channels, uint32_t data_bytes) {
  std::vector<uint8_t> b = riff_and_format(44, 16, 1, sample_rate, channels, data_bytes);
  put_tag(b, "data");
  put32(b, data_bytes);
  return b;
}

std::vector<uint8_t> extensible16_header(uint32_t sample_rate, uint16_t channels, uint32_t channel_mask,
                                         uint32_t data_bytes) {
  static const uint8_t kPcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                            0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  std::vector<uint8_t> b = riff_and_format(68, 40, 0xFFFE, sample_rate, channels, data_bytes);
  // Counts the extension bytes that follow: 2 for the valid bits, 4 for the mask and 16 for the
  // sub-format, which with the 18 before them make the 40 declared above.
  put16(b, 22);
  put16(b, 16);
  put32(b, channel_mask);
  b.insert(b.end(), kPcmSubFormat, kPcmSubFormat + 16);
  put_tag(b, "data");
  put32(b, data_bytes);
  return b;
}

}  // namespace maltorin::wav

#pragma once
// WAV headers of the files the library writes (all numbers little-endian).
#include <cstdint>
#include <vector>

namespace maltorin::wav {

// 44 bytes: PCM, 16 bits, `channels` channels.
std::vector<uint8_t> pcm16_header(uint32_t sample_rate, uint16_t channels, uint32_t data_bytes);
inline std::vector<uint8_t> mono16_header(uint32_t sample_rate, uint32_t data_bytes) {
  return pcm16_header(sample_rate, 1, data_bytes);
}
// 68 bytes: the extensible form for three or more channels, with the layout's channel mask.
std::vector<uint8_t> extensible16_header(uint32_t sample_rate, uint16_t channels, uint32_t channel_mask,
                                         uint32_t data_bytes);

}  // namespace maltorin::wav

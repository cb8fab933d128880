#pragma once
// Audio the voice-activity tests make: speech spoken by espeak-ng and resampled to 16 kHz by
// ffmpeg (both real programs, run as children), silence, noise, and WAV files of chosen formats.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vad_test {

// 16 kHz mono samples of the text spoken; made once per text and process. Empty (and the reason
// on standard error) when a program failed.
const std::vector<float>& spoken(const std::string& text);
// A few sentences with pauses between them (about ten seconds).
const std::vector<float>& speech_passage();
std::vector<float> white_noise(size_t n, float amplitude, uint32_t seed);
std::vector<float> scaled(std::vector<float> samples, float factor);

// A PCM WAV file with the given format holding `frames` frames of a quiet tone.
void write_wav(const std::filesystem::path& path, uint16_t channels, uint32_t rate, uint16_t bits,
               const std::vector<float>& mono);

}  // namespace vad_test

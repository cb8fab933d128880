/*
 * Makes the test audio in two ways: speech comes from child programs whose output files are read
 * back as floats, and noise, scaled copies and WAV files come from plain arithmetic. The sentences
 * are kept in a cache for the whole process, and the passage is joined once from that cache, so
 * later tests reuse the same samples. Noise depends only on its seed, which keeps its samples the
 * same from run to run.
 */
#include "vad_audio_support.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include <cstdio>

#include "testing/child.h"
#include "testing/temp_dir.h"

namespace vad_test {

// The lock is held while the child programs run, so two threads asking for the same text do not
// make it twice. The returned reference stays good because a std::map does not move its entries on
// insertion and nothing here erases them.
const std::vector<float>& spoken(const std::string& text) {
  static std::mutex mutex;
  static std::map<std::string, std::vector<float>> made;
  std::lock_guard lock(mutex);
  auto it = made.find(text);
  if (it != made.end()) return it->second;
  vtest::TempDir dir;
  const auto wav = dir.file("speech.wav");
  const auto raw = dir.file("speech.raw");
  auto spoken_wav = vtest::run("/usr/bin/espeak-ng", {"-v", "en", "-s", "150", "-w", wav.string(), text});
  if (!spoken_wav || spoken_wav->exit_code != 0) {
    std::fprintf(stderr, "espeak-ng failed: %s\n", (spoken_wav ? spoken_wav->err : spoken_wav.error().message).c_str());
    // Indexing the map stores an empty entry, so a failure is remembered too and later calls for
    // this text return it without another try.
    return made[text];
  }
  // The output is raw 16-bit samples without a header, so the whole file can be read as sample
  // data.
  auto resampled = vtest::run("/usr/bin/ffmpeg", {"-nostdin", "-loglevel", "error", "-i", wav.string(), "-ar", "16000",
                                                  "-ac", "1", "-f", "s16le", "-c:a", "pcm_s16le", raw.string()});
  if (!resampled || resampled->exit_code != 0) {
    std::fprintf(stderr, "ffmpeg failed: %s\n", (resampled ? resampled->err : resampled.error().message).c_str());
    return made[text];
  }
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / 2);
  for (size_t k = 0; k < samples.size(); ++k) {
    int16_t s = 0;
    std::memcpy(&s, &bytes[2 * k], 2);
    // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
    samples[k] = static_cast<float>(s) / 32768.0F;
  }
  return made[text] = std::move(samples);
}

const std::vector<float>& speech_passage() {
  static const std::vector<float> passage = [] {
    std::vector<float> out;
    for (const char* text : {"The meeting starts at nine tomorrow morning.",
                             "Please bring the quarterly figures and the draft budget.",
                             "We will decide on the new schedule before lunch."}) {
      const auto& s = spoken(text);
      out.insert(out.end(), s.begin(), s.end());
      out.insert(out.end(), 12000, 0.0F);  // 0.75 s pause
    }
    return out;
  }();
  return passage;
}

std::vector<float> white_noise(size_t n, float amplitude, uint32_t seed) {
  std::vector<float> out(n);
  uint32_t x = seed;
  for (float& v : out) {
    x = x * 1664525U + 1013904223U;
    // The upper 24 bits fit a float exactly. Divided by 2^23 they span 0 up to just under 2, so
    // after the subtraction v lies from -amplitude up to just under +amplitude.
    v = amplitude * (static_cast<float>(x >> 8) / 8388608.0F - 1.0F);
  }
  return out;
}

// The samples are taken by value, so scaling the shared passage leaves the cached one as it was.
std::vector<float> scaled(std::vector<float> samples, float factor) {
  for (float& v : samples) v *= factor;
  return samples;
}

void write_wav(const std::filesystem::path& path, uint16_t channels, uint32_t rate, uint16_t bits,
               const std::vector<float>& mono) {
  const uint32_t bytes_per_sample = bits / 8U;
  const auto data_bytes = static_cast<uint32_t>(mono.size() * channels * bytes_per_sample);
  std::ofstream out(path, std::ios::binary);
  // Writes the n lowest bytes, low byte first, as WAV needs. A negative sample works through its
  // two's complement form: -1 in two bytes is FF FF.
  auto put = [&out](uint64_t v, int n) {
    for (int k = 0; k < n; ++k) out.put(static_cast<char>((v >> (8 * k)) & 0xFF));
  };
  out.write("RIFF", 4);
  // The RIFF size leaves out its own 8 bytes of tag and length: 36 bytes of the 44-byte header
  // remain, plus the data.
  put(36 + data_bytes, 4);
  out.write("WAVEfmt ", 8);
  put(16, 4);
  put(1, 2);
  put(channels, 2);
  put(rate, 4);
  put(rate * channels * bytes_per_sample, 4);
  put(channels * bytes_per_sample, 2);
  put(bits, 2);
  out.write("data", 4);
  put(data_bytes, 4);
  for (float v : mono) {
    // For 16 bits full scale is 32767, and clamping first keeps louder input from overflowing:
    // both 1.0 and 1.7 are written as 32767, and -1.0 as -32767.
    const double full = std::ldexp(1.0, static_cast<int>(bits) - 1) - 1.0;
    const auto q = static_cast<int64_t>(std::lround(std::clamp(static_cast<double>(v), -1.0, 1.0) * full));
    for (uint16_t c = 0; c < channels; ++c) put(static_cast<uint64_t>(q), static_cast<int>(bytes_per_sample));
  }
}

}  // namespace vad_test

/*
 * Extracts a recording to a 16 kHz WAV and reduces that WAV to a bounded waveform in a single
 * forward pass. The reader walks the RIFF chunks until the format is confirmed and the data chunk
 * is found, then streams the samples through a 1 MiB buffer, so memory does not grow with the
 * recording's length. The running peak and square sum belong to the current bin and are stored
 * when the sample index crosses its edge. Empty, overlong or truncated audio ends in an error
 * instead of a partial waveform.
 */
#include "pipeline/audio_measure.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/fs.h"
#include "core/little_endian.h"

namespace pipeline {

namespace fs = std::filesystem;
using core::json::Value;

namespace {

using core::le16;
using core::le32;

constexpr std::string_view kUnexpectedFormat = "Unexpected normalized audio format";
constexpr std::string_view kNoDuration = "Recording has no supported audio duration";
constexpr std::string_view kEndedEarly = "Recording audio ended before its declared duration";

// Reads exactly n bytes; fewer means the end of the file.
core::Result<size_t> read_some(int fd, unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0) {
      // A signal can interrupt the read before any byte arrives; retrying keeps that from being
      // reported as a read error.
      if (errno == EINTR) continue;
      return core::fail(core::os_error_text(errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

}  // namespace

core::Result<Value> measure_normalized_audio(const fs::path& wav) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; reads of regular files
  // are unaffected.
  core::fs::UniqueFd fd(::open(wav.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return core::fail(core::os_error_text(errno));
  unsigned char riff[12];
  if (TRY(read_some(fd.get(), riff, 12)) != 12 || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0)
    return core::fail(std::string(kUnexpectedFormat));
  bool format_ok = false;
  uint64_t data_bytes = 0;
  for (;;) {
    unsigned char head[8];
    if (TRY(read_some(fd.get(), head, 8)) != 8) return core::fail(std::string(kUnexpectedFormat));
    const uint32_t size = le32(head + 4);
    if (std::memcmp(head, "fmt ", 4) == 0) {
      // The lower bound covers the fields read up to offset 15, the upper one the 64-byte buffer.
      // Padding cannot overrun it: 63 grows to 64.
      if (size < 16 || size > 64) return core::fail(std::string(kUnexpectedFormat));
      unsigned char chunk[64];
      const size_t padded = size + (size & 1);
      if (TRY(read_some(fd.get(), chunk, padded)) != padded) return core::fail(std::string(kUnexpectedFormat));
      uint16_t tag = le16(chunk);
      // The extensible form names its sample format in the sub-format's first two bytes.
      if (tag == 0xFFFE && size >= 26) tag = le16(chunk + 24);
      format_ok = tag == 1 && le16(chunk + 2) == 1 && le32(chunk + 4) == 16000 && le16(chunk + 14) == 16;
      if (!format_ok) return core::fail(std::string(kUnexpectedFormat));
    } else if (std::memcmp(head, "data", 4) == 0) {
      if (!format_ok) return core::fail(std::string(kUnexpectedFormat));
      data_bytes = size;
      break;
    } else {
      if (::lseek(fd.get(), static_cast<off_t>(size + (size & 1)), SEEK_CUR) < 0)
        return core::fail(core::os_error_text(errno));
    }
  }
  const uint64_t n = data_bytes / 2;
  if (n < 1 || n > kMaxMeasuredSamples) return core::fail(std::string(kNoDuration));
  // There are at most as many bins as samples, so no bin stays empty.
  const uint64_t bins = std::min<uint64_t>(n, kMaxWaveformBins);

  std::vector<float> peaks(bins, 0.0f);
  std::vector<double> squares(bins, 0.0);
  std::vector<uint64_t> counts(bins, 0);
  // Bin k holds the samples i with floor(i * bins / n) == k: from ceil(k * n / bins) on.
  auto bin_start = [&](uint64_t k) { return (k * n + bins - 1) / bins; };
  uint64_t bin = 0;
  // With n = 1000 and 800 bins, bin_start(1) is 1799 / 800 = 2 and bin_start(2) is 2799 / 800 = 3,
  // so bin 0 takes samples 0 and 1, and bin 1 takes sample 2 alone.
  uint64_t next_start = bin_start(1);
  uint64_t index = 0;
  std::vector<unsigned char> buffer(1 << 20);
  float peak = 0.0f;
  double sum = 0.0;
  while (index < n) {
    // Capped at the declared data size, so chunks stored behind the samples are not measured as
    // audio.
    const uint64_t want = std::min<uint64_t>(buffer.size(), (n - index) * 2);
    const size_t got = TRY(read_some(fd.get(), buffer.data(), static_cast<size_t>(want)));
    const size_t samples = got / 2;
    if (samples == 0) return core::fail(std::string(kEndedEarly));
    for (size_t s = 0; s < samples; ++s, ++index) {
      while (index >= next_start && bin + 1 < bins) {
        peaks[bin] = peak, squares[bin] = sum;
        peak = 0.0f, sum = 0.0;
        ++bin;
        next_start = bin + 1 < bins ? bin_start(bin + 1) : n;
      }
      const int16_t raw = static_cast<int16_t>(le16(&buffer[s * 2]));
      const float x = static_cast<float>(raw) / 32768.0f;
      const float a = std::fabs(x);
      if (a > peak) peak = a;
      sum += static_cast<double>(x) * static_cast<double>(x);
      ++counts[bin];
    }
    // The requested size is even and read_some comes up short at the end of the file alone, so an
    // odd count means the last sample was cut in half.
    if (got % 2 != 0) return core::fail(std::string(kEndedEarly));
  }
  // The loop stores a bin on entering the next one, which leaves the last bin to be stored here.
  peaks[bin] = peak, squares[bin] = sum;

  Value out = Value::object();
  Value p = Value::array(), r = Value::array(), c = Value::array(), st = Value::array(), en = Value::array();
  // Ranges are half-open and adjoin: counts of 2 and 1 give 0 to 2, then 2 to 3, and the last end
  // equals n.
  uint64_t start = 0;
  for (uint64_t k = 0; k < bins; ++k) {
    p.push_back(static_cast<double>(peaks[k]));
    r.push_back(counts[k] == 0 ? 0.0 : std::sqrt(squares[k] / static_cast<double>(counts[k])));
    c.push_back(counts[k]);
    st.push_back(start);
    en.push_back(start + counts[k]);
    start += counts[k];
  }
  out["duration"] = static_cast<double>(n) / 16000.0;
  out["peaks"] = std::move(p);
  out["rms"] = std::move(r);
  out["rms_sample_counts"] = std::move(c);
  out["rms_sample_starts"] = std::move(st);
  out["rms_sample_ends"] = std::move(en);
  return out;
}

core::Result<Value> normalize_audio_16k(const fs::path& source, const fs::path& wav, NormalizeMedia& media) {
  // The token is a local constant, so callers cannot cancel the probe or the extraction through
  // this function.
  const std::atomic<int32_t> never{0};
  if (TRY(media.validate_source(source, never)) > kMaxNormalizedSeconds)
    return core::fail("Choose a recording shorter than 12 hours");
  const NormalizeMedia::Extraction done = media.extract_wav(source, wav, never);
  switch (done.kind) {
    case NormalizeMedia::Extracted::Ok:
      break;
    case NormalizeMedia::Extracted::NoAudio:
      return core::fail("No audio stream was found in this file");
    case NormalizeMedia::Extracted::Cancelled:
      return core::fail("Audio extraction was cancelled");
    case NormalizeMedia::Extracted::Failed:
      return core::fail(done.message);
  }
  return measure_normalized_audio(wav);
}

}  // namespace pipeline

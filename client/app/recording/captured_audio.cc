/*
 * Reads a WAV file's header by walking its RIFF chunks until the data chunk, without reading the
 * audio. The path is first checked to be a regular file, then opened again as a stream. The format
 * chunk must come before the data chunk, since its sample size turns data bytes into a sample
 * count. The duration is worked out from those header values alone.
 */
#include "recording/captured_audio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "core/error.h"
#include "core/little_endian.h"

namespace recording {

namespace {

using core::le16;
using core::le32;

core::Error bad(const char* what) { return core::Error(std::string("invalid WAV header: ") + what); }

}  // namespace

double WavHeader::duration_seconds() const {
  // A default header has zeros here, so this guards both divisions. As an example, 96001 samples
  // in 2 channels at 48000 Hz give 48000 whole frames, so 1.0 second.
  if (channels == 0 || sample_rate == 0) return 0;
  return double(samples / channels) / double(sample_rate);
}

core::Result<WavHeader> read_wav_header(const std::filesystem::path& path) {
  {
    // A FIFO in the file's place would hold the stream's open: looked at first without waiting.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(core::Error(core::os_error_text(errno)));
    struct stat st {};
    // The check is made on the open descriptor, so it describes the very file that was opened
    // above.
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) return std::unexpected(bad("not a regular file"));
  }
  std::ifstream in(path, std::ios::binary);
  // The stream need not set errno when opening fails, so a zero falls back to "no such file".
  if (!in) return std::unexpected(core::Error(core::os_error_text(errno ? errno : ENOENT)));
  unsigned char riff[12];
  if (!in.read(reinterpret_cast<char*>(riff), sizeof riff)) return std::unexpected(bad("file too short"));
  if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
    return std::unexpected(bad("not a RIFF/WAVE file"));
  WavHeader header;
  bool have_format = false;
  // A recording holds a handful of chunks; the bound keeps a damaged file from spinning.
  for (int chunk = 0; chunk < 64; ++chunk) {
    unsigned char head[8];
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return std::unexpected(bad("no data chunk"));
    // Sizes are little-endian and count the chunk's body only, without these 8 bytes.
    const uint32_t size = le32(head + 4);
    if (std::memcmp(head, "fmt ", 4) == 0) {
      if (size < 16) return std::unexpected(bad("short fmt chunk"));
      unsigned char fmt[16];
      if (!in.read(reinterpret_cast<char*>(fmt), sizeof fmt)) return std::unexpected(bad("short fmt chunk"));
      const uint16_t format = le16(fmt);
      header.channels = le16(fmt + 2);
      header.sample_rate = le32(fmt + 4);
      header.bits_per_sample = le16(fmt + 14);
      if (format != 1 && format != 3 && format != 0xFFFE) return std::unexpected(bad("not PCM"));
      if (header.channels == 0) return std::unexpected(bad("no channels"));
      if (header.sample_rate == 0) return std::unexpected(bad("sample rate is 0"));
      // Rules out sizes under one byte, so the division for the sample count cannot be by zero.
      if (header.bits_per_sample == 0 || header.bits_per_sample % 8 != 0)
        return std::unexpected(bad("unsupported sample size"));
      have_format = true;
      // Skips what is left of the chunk plus the pad byte that follows an odd size: 18 skips 2
      // bytes, and 17 skips 1 and the pad.
      in.seekg(std::streamoff(size - 16 + (size & 1)), std::ios::cur);
    } else if (std::memcmp(head, "data", 4) == 0) {
      if (!have_format) return std::unexpected(bad("data before fmt"));
      // Uses the size the chunk declares: 9600 bytes at 16 bits make 4800 samples, counted over
      // all channels.
      header.samples = size / (header.bits_per_sample / 8);
      return header;
    } else {
      in.seekg(std::streamoff(size) + (size & 1), std::ios::cur);
    }
    if (!in) return std::unexpected(bad("no data chunk"));
  }
  return std::unexpected(bad("no data chunk"));
}

}  // namespace recording

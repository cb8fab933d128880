/*
 * Walks the chunk list of a RIFF/WAVE file to its data chunk and reads that data as little-endian
 * 16-bit samples. Opening parses the head of the file and then seeks to sample 0, which sets the
 * file position and the count of bytes left together; reading uses up that count and seeking sets
 * it anew. Neither seeking nor reading looks at the channel count or sample width, so a sample
 * index equals a frame index only for mono 16-bit data.
 */
#include "transcript_timing/pcm_wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/little_endian.h"

namespace transcript_timing {

namespace {

using core::le16;
using core::le32;

// How much of the file the header search reads: format and data chunks come first in every file
// we write or import, after at most a few metadata chunks.
constexpr size_t kHeaderWindow = 1 << 16;

}  // namespace

uint64_t WavFormat::sample_count() const {
  // Sixteen-bit stereo has frames of 4 bytes, so 402 data bytes give 100 frames and the partial
  // one is dropped. No channels, or fewer than 8 bits, gives 0 instead of a division by zero.
  const uint64_t frame = uint64_t(channels) * (bits_per_sample / 8u);
  return frame == 0 ? 0 : data_bytes / frame;
}

core::Result<WavFormat> parse_wav_header(std::string_view bytes, uint64_t file_size) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < 12 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0)
    return core::fail("Invalid WAV file: no RIFF/WAVE header");
  WavFormat f;
  bool have_fmt = false;
  size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const uint32_t size = le32(p + at + 4);
    const size_t body = at + 8;
    if (std::memcmp(p + at, "fmt ", 4) == 0) {
      // The fields read below lie in the first 16 bytes, so longer format chunks pass as well.
      if (size < 16 || body + 16 > bytes.size()) return core::fail("Invalid WAV file: short format chunk");
      f.format_tag = le16(p + body);
      f.channels = le16(p + body + 2);
      f.sample_rate = le32(p + body + 4);
      f.bits_per_sample = le16(p + body + 14);
      have_fmt = true;
    } else if (std::memcmp(p + at, "data", 4) == 0) {
      if (!have_fmt) return core::fail("Invalid WAV file: data before format");
      f.data_offset = body;
      // The length is cut to the real file size, since `bytes` may hold only the head: a chunk
      // claiming 5000 bytes at offset 44 of a 1044-byte file gets 1000.
      const uint64_t available = file_size > body ? file_size - body : 0;
      f.data_bytes = std::min<uint64_t>(size, available);
      return f;
    }
    // Chunks are padded to an even length: a body at 20 of size 5 puts the next chunk at 26. The
    // 64-bit sum cannot wrap for a size near 4 GiB.
    const uint64_t next = uint64_t(body) + size + (size & 1u);
    if (next > bytes.size()) break;
    at = static_cast<size_t>(next);
  }
  return core::fail("Invalid WAV file: no data chunk");
}

core::Result<PcmWavReader> PcmWavReader::open(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO in the file's place cannot hold the open; only a regular file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return core::fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return core::fail("Invalid WAV file: not a regular file");
  }
  std::unique_ptr<std::FILE, Closer> file(::fdopen(fd, "rb"));
  if (!file) {
    // Saved first because close may change errno. A failed fdopen leaves the descriptor open and
    // still ours to close.
    const int err = errno;
    ::close(fd);
    return core::fail(std::strerror(err));
  }
  std::string head(kHeaderWindow, '\0');
  const size_t got = std::fread(head.data(), 1, head.size(), file.get());
  head.resize(got);
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return core::fail(ec.message());
  auto format = TRY(parse_wav_header(head, size));
  PcmWavReader reader(std::move(file), format);
  TRY(reader.seek_sample(0));
  return reader;
}

core::Status PcmWavReader::seek_sample(uint64_t index) {
  const uint64_t byte = index * 2;
  // A position past the data is no error: with nothing remaining, the next read returns 0.
  if (byte > format_.data_bytes) {
    remaining_ = 0;
    return {};
  }
  if (::fseeko(file_.get(), static_cast<off_t>(format_.data_offset + byte), SEEK_SET) != 0)
    return core::fail(std::strerror(errno));
  remaining_ = format_.data_bytes - byte;
  return {};
}

core::Result<size_t> PcmWavReader::read(std::span<int16_t> out) {
  // Only whole samples count, so an odd last byte is left unread.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), remaining_ / 2));
  if (want == 0) return size_t{0};
  std::string buf(want * 2, '\0');
  const size_t got = std::fread(buf.data(), 1, buf.size(), file_.get());
  // A short read without a stream error is the end of the file, and the samples that arrived are
  // still returned.
  if (got < buf.size() && std::ferror(file_.get())) return core::fail(std::strerror(errno));
  const size_t samples = got / 2;
  const auto* p = reinterpret_cast<const unsigned char*>(buf.data());
  for (size_t i = 0; i < samples; ++i) out[i] = static_cast<int16_t>(le16(p + 2 * i));
  remaining_ -= samples * 2;
  return samples;
}

}  // namespace transcript_timing

/*
 * Reads 16-bit mono samples from a WAV file and writes samples out as one. `open` walks the chunks
 * up to `data` and keeps the format, the data offset and the sample count, from which `read` works
 * out where to read. Reads go by absolute offset, so the reader's own `position_` is the only
 * cursor. The reader owns its descriptor, and -1 marks one that has none.
 */
#include "batch_asr/wav_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/error.h"
#include "core/little_endian.h"
#include "core/wav_reader.h"

namespace batch_asr {
namespace {

using core::le16;
using core::le32;

// Repeats short reads until `n` bytes are there or the file ends. Reaching the end is no error, so
// callers must compare the returned count with what they asked for.
core::Result<size_t> read_at(int fd, void* buf, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, static_cast<char*>(buf) + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::os_error_text(errno));
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

}  // namespace

WavReader::WavReader(WavReader&& o) noexcept
    : fd_(o.fd_), format_(o.format_), data_offset_(o.data_offset_), samples_(o.samples_), position_(o.position_) {
  o.fd_ = -1;
}

WavReader& WavReader::operator=(WavReader&& o) noexcept {
  // Without this test, assigning a reader to itself would close the descriptor it goes on using.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    format_ = o.format_;
    data_offset_ = o.data_offset_;
    samples_ = o.samples_;
    position_ = o.position_;
    o.fd_ = -1;
  }
  return *this;
}

WavReader::~WavReader() {
  if (fd_ >= 0) ::close(fd_);
}

core::Result<WavReader> WavReader::open(const std::filesystem::path& path) {
  // `r` owns the descriptor from the next line on, so every early return below closes it.
  WavReader r;
  r.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (r.fd_ < 0) return core::fail(core::os_error_text(errno));
  unsigned char head[12];
  if (TRY(read_at(r.fd_, head, sizeof head, 0)) != sizeof head || std::memcmp(head, "RIFF", 4) != 0 ||
      std::memcmp(head + 8, "WAVE", 4) != 0)
    return core::fail("Invalid WAV file: no RIFF/WAVE header");
  uint64_t offset = 12;
  bool have_fmt = false;
  // The limit bounds the walk through a file with endless small chunks.
  for (int chunks = 0; chunks < 64; ++chunks) {
    unsigned char ch[8];
    if (TRY(read_at(r.fd_, ch, sizeof ch, offset)) != sizeof ch) break;
    const uint32_t size = le32(ch + 4);
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      unsigned char fmt[16];
      if (size < 16 || TRY(read_at(r.fd_, fmt, sizeof fmt, offset + 8)) != sizeof fmt)
        return core::fail("Invalid WAV file: short fmt chunk");
      uint16_t tag = le16(fmt);
      // In the extensible layout the leading tag is only a marker. The real one is in the first
      // two bytes of the subformat, 24 bytes into the chunk, which is `ext + 8`.
      if (tag == 0xFFFE && size >= 40) {
        unsigned char ext[26];
        if (TRY(read_at(r.fd_, ext, sizeof ext, offset + 8 + 16)) == sizeof ext) tag = le16(ext + 8);
      }
      r.format_.channels = le16(fmt + 2);
      r.format_.sample_rate = le32(fmt + 4);
      r.format_.bits_per_sample = le16(fmt + 14);
      r.format_.is_float = tag == 3;
      if (tag != 1 && tag != 3) return core::fail("Invalid WAV file: unsupported sample format");
      have_fmt = true;
    } else if (std::memcmp(ch, "data", 4) == 0) {
      if (!have_fmt) return core::fail("Invalid WAV file: data before fmt");
      const uint32_t frame = static_cast<uint32_t>(r.format_.channels) * (r.format_.bits_per_sample / 8u);
      // No channels or fewer than 8 bits give a frame of 0, which would be the divisor below.
      if (frame == 0) return core::fail("Invalid WAV file: empty frame");
      r.data_offset_ = offset + 8;
      // Taken from the header and not compared with the file's length, so `read` may return fewer
      // samples than this promises.
      r.samples_ = size / frame;
      return r;
    }
    offset += 8 + size + (size & 1u);
  }
  return core::fail("Invalid WAV file: no data chunk");
}

core::Result<std::vector<int16_t>> WavReader::read(uint64_t n) {
  // `open` accepts other formats too, but the decoding below relies on two bytes per sample.
  if (format_.bits_per_sample != 16 || format_.channels != 1 || format_.is_float)
    return core::fail("Unexpected normalized audio format");
  const uint64_t left = samples_ > position_ ? samples_ - position_ : 0;
  const uint64_t want = std::min(n, left);
  std::vector<int16_t> out(want);
  if (want == 0) return out;
  std::vector<unsigned char> bytes(want * 2);
  const size_t got = TRY(read_at(fd_, bytes.data(), bytes.size(), data_offset_ + position_ * 2));
  // An odd last byte is dropped, and the position moves only by the samples really returned.
  const size_t count = got / 2;
  out.resize(count);
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<int16_t>(le16(&bytes[2 * i]));
  position_ += count;
  return out;
}

// The position is not checked; past the end, `read` returns an empty vector.
core::Status WavReader::seek(uint64_t sample) {
  position_ = sample;
  return {};
}

core::Status write_chunk_wav(const std::filesystem::path& path, const WavFormat& format,
                             std::span<const int16_t> samples) {
  const std::string bytes = core::pcm16_wav_bytes(format.sample_rate, format.channels, samples);
  // An existing file is emptied first, so no samples of a longer earlier window remain. A symbolic
  // link at this path makes the call fail.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return core::fail(core::os_error_text(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because `close` may change `errno`.
      const int err = errno;
      ::close(fd);
      return core::fail(core::os_error_text(err));
    }
    done += static_cast<size_t>(n);
  }
  // A write error can show up only at closing, so this result counts too.
  if (::close(fd) != 0) return core::fail(core::os_error_text(errno));
  return {};
}

}  // namespace batch_asr

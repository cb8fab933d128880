/*
 * Finds the samples of a WAV file, hands them out as 16-bit integers, and builds the header and
 * bytes of new 16-bit files. WavReader::open feeds a growing piece of the file to parse_wav_header
 * until the data chunk turns up, then leaves the stream at the first sample. From there read_i16
 * moves forward, with remaining_ counting the data bytes still to hand out, so that chunks behind
 * the samples are not read as sound.
 */
#include "core/wav_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/little_endian.h"

namespace core {
namespace {

// Headers larger than this (long metadata chunks before the samples) are refused.
constexpr size_t kMaxHeaderBytes = 1 << 20;

}  // namespace

Result<WavFormat> parse_wav_header(std::span<const uint8_t> bytes, uint64_t* data_offset) {
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return fail("Not a WAV file");
  }
  WavFormat format;
  bool have_format = false;
  size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const uint8_t* chunk = bytes.data() + pos;
    const uint32_t size = le32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16 || pos + 8 + 16 > bytes.size()) return fail("Malformed WAV format chunk");
      const uint8_t* f = chunk + 8;
      format.format_tag = le16(f);
      format.channels = le16(f + 2);
      format.sample_rate = le32(f + 4);
      format.bits_per_sample = le16(f + 14);
      have_format = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_format) return fail("WAV data chunk before its format chunk");
      if (format.format_tag != 1 && format.format_tag != 0xFFFE) return fail("Unsupported WAV sample format");
      if (format.channels == 0 || format.bits_per_sample == 0 || format.bits_per_sample % 8 != 0) {
        return fail("Malformed WAV format chunk");
      }
      format.data_bytes = size;
      if (data_offset != nullptr) *data_offset = pos + 8;
      return format;
    }
    // Chunks start on even offsets, so an odd size is followed by one pad byte: size 5 moves pos
    // by 8 + 5 + 1 = 14.
    pos += 8 + static_cast<size_t>(size) + (size & 1U);
  }
  return fail("WAV file has no data chunk");
}

WavReader::~WavReader() {
  if (file_ != nullptr) std::fclose(file_);
}
WavReader::WavReader(WavReader&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), format_(other.format_), remaining_(other.remaining_) {}
WavReader& WavReader::operator=(WavReader&& other) noexcept {
  if (this != &other) {
    if (file_ != nullptr) std::fclose(file_);
    file_ = std::exchange(other.file_, nullptr);
    format_ = other.format_;
    remaining_ = other.remaining_;
  }
  return *this;
}

Result<WavReader> WavReader::open(const std::filesystem::path& path) {
  WavReader reader;
  // Non-blocking, so that a FIFO in the file's place cannot hold the open; only a regular file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd == -1) return fail(fmt::format("Cannot open WAV file: {}", os_error_text(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("Cannot open WAV file: not a regular file");
  }
  const int status = ::fcntl(fd, F_GETFL);
  if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1 ||
      (reader.file_ = ::fdopen(fd, "rb")) == nullptr) {
    // close may change errno, so it is saved first. On this path file_ is still null and the
    // descriptor must be closed by hand; once fdopen succeeds, the reader owns it.
    const int err = errno;
    ::close(fd);
    return fail(fmt::format("Cannot open WAV file: {}", os_error_text(err)));
  }
  // Grow the header window until the data chunk is found or the limit is reached.
  std::vector<uint8_t> head;
  size_t want = 4096;
  for (;;) {
    const size_t had = head.size();
    head.resize(want);
    // Bytes read earlier stay in place and just the new part is read; the window grows 4096,
    // 16384, 65536, 262144, 1048576.
    const size_t got = std::fread(head.data() + had, 1, want - had, reader.file_);
    head.resize(had + got);
    uint64_t offset = 0;
    auto format = parse_wav_header(head, &offset);
    const bool short_read = head.size() < want;
    if (format) {
      if (std::fseek(reader.file_, static_cast<long>(offset), SEEK_SET) != 0) {
        return fail(fmt::format("Cannot read WAV file: {}", os_error_text(errno)));
      }
      std::fseek(reader.file_, 0, SEEK_END);
      const long end = std::ftell(reader.file_);
      std::fseek(reader.file_, static_cast<long>(offset), SEEK_SET);
      // The header's size is a claim, cut here to what the file holds: with samples at offset 44
      // in a file of 1044 bytes, a claimed 5000 becomes 1000.
      const uint64_t available = end > static_cast<long>(offset) ? static_cast<uint64_t>(end) - offset : 0;
      reader.format_ = *format;
      reader.format_.data_bytes = std::min(format->data_bytes, available);
      reader.remaining_ = reader.format_.data_bytes;
      return reader;
    }
    if (std::ferror(reader.file_) != 0) return fail("Cannot read WAV file");
    // The window grows just when the chunk walk ran off its end, which is told by the message
    // text. It has to match the last message of parse_wav_header, or longer headers would be
    // refused at the first window.
    if (short_read || want >= kMaxHeaderBytes || format.error().message != "WAV file has no data chunk") {
      return std::unexpected(format.error());
    }
    want *= 4;
  }
}

// Counts samples over all channels: 1000 bytes of 16-bit stereo are 500 samples. parse_wav_header
// refuses widths of zero or of part bytes, so after open the divisor is at least 1.
uint64_t WavReader::total_samples() const { return format_.data_bytes / (format_.bits_per_sample / 8U); }

Result<std::vector<int16_t>> WavReader::read_i16(size_t n) {
  if (format_.bits_per_sample != 16) return fail("Only 16-bit WAV samples can be read");
  const uint64_t available = remaining_ / 2;
  const size_t count = static_cast<size_t>(std::min<uint64_t>(n, available));
  std::vector<uint8_t> raw(count * 2);
  const size_t got = count == 0 ? 0 : std::fread(raw.data(), 1, raw.size(), file_);
  if (got < raw.size() && std::ferror(file_) != 0) return fail("Cannot read WAV file");
  remaining_ -= got;
  std::vector<int16_t> samples(got / 2);
  for (size_t k = 0; k < samples.size(); ++k) samples[k] = static_cast<int16_t>(le16(&raw[2 * k]));
  // A short read means the file ended early; zero makes later calls return an empty vector. An odd
  // last byte is dropped.
  if (got < raw.size()) remaining_ = 0;
  return samples;
}

namespace {

// Least significant byte first, whatever the host's order: 0x1234 in 2 bytes goes out as 34 12.
void put_le(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::string pcm16_wav_header(uint32_t sample_rate, uint16_t channels, uint32_t data_bytes) {
  std::string h = "RIFF";
  // The RIFF size leaves out the first 8 of the header's 44 bytes: 4 for WAVE, 24 for the format
  // chunk and 8 for the head of the data chunk make 36.
  put_le(h, 36 + data_bytes, 4);
  h += "WAVEfmt ";
  put_le(h, 16, 4);
  put_le(h, 1, 2);
  put_le(h, channels, 2);
  put_le(h, sample_rate, 4);
  put_le(h, sample_rate * channels * 2u, 4);
  put_le(h, channels * 2u, 2);
  put_le(h, 16, 2);
  h += "data";
  put_le(h, data_bytes, 4);
  return h;
}

std::string pcm16_wav_bytes(uint32_t sample_rate, uint16_t channels, std::span<const int16_t> samples) {
  std::string out = pcm16_wav_header(sample_rate, channels, static_cast<uint32_t>(samples.size() * 2));
  out.reserve(out.size() + samples.size() * 2);
  for (int16_t s : samples) put_le(out, static_cast<uint16_t>(s), 2);
  return out;
}

}  // namespace core

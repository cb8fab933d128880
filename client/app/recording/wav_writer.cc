/*
 * Stores 16-bit mono samples behind a 44-byte header, and separately corrects that header from the
 * file's size. Samples collect in a buffer; a flush places them at an offset computed from
 * samples_, and finalize flushes, patches the two length fields, syncs and closes. Reads and
 * writes are positional, so header patches never disturb where the next samples go. The repair
 * shares no state with the writer: it walks the chunks of a path, patches lengths that disagree,
 * then reopens the file to check the result.
 */
#include "recording/wav_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>

#include "core/wav_reader.h"

namespace recording {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kRate = 48'000;
constexpr size_t kHeaderBytes = 44;
// 16,384 bytes, about 0.17 s of sound; samples still in the buffer are lost if the process dies.
constexpr size_t kBufferSamples = 8'192;

void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void put_u16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
uint32_t get_u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t get_u16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// The RIFF length leaves out the first eight bytes of the file, hence 36 + data: 16,384 data bytes
// give 16,420.
std::array<uint8_t, kHeaderBytes> header(uint32_t data_bytes) {
  std::array<uint8_t, kHeaderBytes> h{};
  std::memcpy(h.data(), "RIFF", 4);
  put_u32(h.data() + 4, 36 + data_bytes);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put_u32(h.data() + 16, 16);
  put_u16(h.data() + 20, 1);
  put_u16(h.data() + 22, 1);
  put_u32(h.data() + 24, kRate);
  put_u32(h.data() + 28, kRate * 2);
  put_u16(h.data() + 32, 2);
  put_u16(h.data() + 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  put_u32(h.data() + 40, data_bytes);
  return h;
}

using core::os_error;

// Loops because pwrite may take only part of the data; an interrupted call is retried from the
// same place. On failure, part of the data may already be in the file.
core::Status pwrite_all(int fd, const void* data, size_t n, off_t at) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, at);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    p += w;
    n -= size_t(w);
    at += w;
  }
  return {};
}

core::Status pread_all(int fd, void* data, size_t n, off_t at) {
  auto* p = static_cast<uint8_t*>(data);
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, n, at);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    // The file ended before n bytes were read; without this return the loop would never finish.
    if (r == 0) return core::fail("Ill-formed WAVE file: unexpected end of file");
    p += r;
    n -= size_t(r);
    at += r;
  }
  return {};
}

std::unexpected<core::Error> ill_formed(std::string_view reason) {
  return core::fail("Ill-formed WAVE file: " + std::string(reason));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

core::Result<uint64_t> file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
  return uint64_t(st.st_size);
}

}  // namespace

core::Result<WavWriter> WavWriter::create(const fs::path& path) {
  WavWriter w;
  w.path_ = path;
  w.fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (w.fd_ < 0) return std::unexpected(os_error(errno));
  const auto h = header(0);
  TRY(pwrite_all(w.fd_, h.data(), h.size(), 0));
  w.buffer_.reserve(kBufferSamples);
  return w;
}

WavWriter::WavWriter(WavWriter&& o) noexcept
    : path_(std::move(o.path_)), fd_(o.fd_), buffer_(std::move(o.buffer_)), samples_(o.samples_) {
  // Ownership of the descriptor moves, so the destructor of the emptied writer must not close it.
  o.fd_ = -1;
}

WavWriter& WavWriter::operator=(WavWriter&& o) noexcept {
  if (this != &o) {
    // Closes the file held so far without flushing, so its buffered samples are dropped.
    close();
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    buffer_ = std::move(o.buffer_);
    samples_ = o.samples_;
    o.fd_ = -1;
  }
  return *this;
}

WavWriter::~WavWriter() { close(); }

void WavWriter::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

core::Status WavWriter::write_sample(int16_t sample) {
  if (fd_ < 0) return core::fail("Recording file is closed");
  buffer_.push_back(sample);
  if (buffer_.size() >= kBufferSamples) return flush();
  return {};
}

// The offset comes from samples_, which grows only after the whole buffer is written. A failed
// flush therefore keeps both buffer and offset, and a repeated call overwrites any partial data.
// After one full buffer, the next goes to 44 + 8,192 * 2 = 16,428.
core::Status WavWriter::flush() {
  if (fd_ < 0) return core::fail("Recording file is closed");
  if (buffer_.empty()) return {};
  // Little-endian host: the samples are the file's bytes.
  const off_t at = off_t(kHeaderBytes + samples_ * 2);
  TRY(pwrite_all(fd_, buffer_.data(), buffer_.size() * 2, at));
  samples_ += buffer_.size();
  buffer_.clear();
  return {};
}

core::Status WavWriter::finalize() {
  TRY(flush());
  const uint64_t data = samples_ * 2;
  // Both lengths are 32-bit fields. Past the limit the samples stay on disk and the header keeps
  // its zero lengths.
  if (data + 36 > UINT32_MAX) return ill_formed("data too long for a RIFF file");
  uint8_t riff[4];
  uint8_t len[4];
  put_u32(riff, uint32_t(36 + data));
  put_u32(len, uint32_t(data));
  TRY(pwrite_all(fd_, riff, 4, 4));
  TRY(pwrite_all(fd_, len, 4, 40));
  // close() reports no error, so a failure to reach the disk has to be caught here.
  if (::fsync(fd_) != 0) return std::unexpected(os_error(errno));
  close();
  return {};
}

// Everything from the end of the data chunk's header to the last even byte counts as samples. A
// crash after one full buffer leaves 16,428 bytes with lengths 36 and 0: declared is 44, even is
// 16,428, and the lengths become 16,420 and 16,384, which is 8,192 samples. An odd last byte is
// left in the file but not counted.
core::Result<uint64_t> repair_recording_wav(const fs::path& path, core::json::Value& fields) {
  // The flags refuse a symbolic link as the last path component and keep the open from hanging on
  // a pipe.
  Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (in.fd < 0) return std::unexpected(os_error(errno));
  const uint64_t size = TRY(file_size(in.fd));
  uint8_t riff[12];
  if (size < 12) return ill_formed("unexpected end of file");
  TRY(pread_all(in.fd, riff, 12, 0));
  if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) return ill_formed("no RIFF header");
  const uint64_t declared = uint64_t(get_u32(riff + 4)) + 8;
  const uint64_t even = size & ~uint64_t(1);
  if (size < 8 || even - 8 >= (uint64_t(1) << 32)) return ill_formed("invalid RIFF file length");
  const uint64_t expected_riff = even - 8;

  uint64_t pos = 12;
  bool fmt_seen = false;
  uint32_t data_declared = 0;
  for (;;) {
    uint8_t chunk[8];
    if (pos + 8 > size) return ill_formed("unexpected end of file");
    TRY(pread_all(in.fd, chunk, 8, off_t(pos)));
    const uint32_t s = get_u32(chunk + 4);
    pos += 8;
    if (std::memcmp(chunk, "data", 4) == 0) {
      // Not checked against the file's size, because a wrong value here is what gets corrected
      // below.
      data_declared = s;
      break;
    }
    // Chunks are padded to an even size, so a chunk of 17 bytes takes up 18.
    const uint64_t padded = uint64_t(s) + (s % 2);
    if (padded > (size > pos ? size - pos : 0)) return ill_formed("incomplete WAV chunk");
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (fmt_seen || s < 16) return ill_formed("invalid fmt chunk");
      uint8_t fmt[4];
      // Block alignment and bit depth sit at bytes 12 and 14 of the fmt chunk; the test for at
      // least 16 bytes above keeps this read inside it.
      TRY(pread_all(in.fd, fmt, 4, off_t(pos + 12)));
      if (get_u16(fmt) != 2 || get_u16(fmt + 2) != 16) return ill_formed("invalid PCM block alignment or bit depth");
      fmt_seen = true;
    }
    pos += padded;
  }
  if (!fmt_seen) return ill_formed("missing fmt chunk");
  std::vector<uint8_t> head(pos);
  TRY(pread_all(in.fd, head.data(), pos - 4, 0));
  // The parser gets a data length of 0, so the format is judged without the possibly wrong
  // declared length.
  put_u32(head.data() + pos - 4, 0);
  auto format = core::parse_wav_header(std::span<const uint8_t>(head));
  if (!format || format->sample_rate != kRate || format->channels != 1 || format->bits_per_sample != 16 ||
      format->format_tag != 1)
    return ill_formed("incompatible recording WAV format");
  // Set before the remaining checks, so the caller has it even when one of them fails.
  fields["before_samples"] = data_declared / 2;

  if (even < pos) return ill_formed("incomplete recording WAV");
  const uint64_t actual = even - pos;
  if (actual >= (uint64_t(1) << 32)) return ill_formed("invalid data length");
  ::close(in.fd);
  // Keeps the destructor from closing this number again, since the open below may have reused it.
  in.fd = -1;

  // A file whose lengths already agree is never opened for writing.
  if (declared != even || data_declared != actual) {
    Fd out{::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    if (out.fd < 0) return std::unexpected(os_error(errno));
    // Never written through a second name of the file: that would patch another file.
    struct stat st {};
    // Checked on the open descriptor, so the answer concerns the very file that gets patched, even
    // if the path has changed.
    if (::fstat(out.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid())
      return std::unexpected(os_error(EPERM));
    uint8_t v[4];
    if (declared != even) {
      put_u32(v, uint32_t(expected_riff));
      TRY(pwrite_all(out.fd, v, 4, 4));
    }
    if (data_declared != actual) {
      put_u32(v, uint32_t(actual));
      TRY(pwrite_all(out.fd, v, 4, off_t(pos - 4)));
    }
    if (::fsync(out.fd) != 0) return std::unexpected(os_error(errno));
  }

  // Read back what a player will see.
  Fd check{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (check.fd < 0) return std::unexpected(os_error(errno));
  if (TRY(file_size(check.fd)) != size) return ill_formed("recording RIFF length validation failed");
  TRY(pread_all(check.fd, riff, 12, 0));
  if (uint64_t(get_u32(riff + 4)) + 8 != even) return ill_formed("recording RIFF length validation failed");
  uint8_t chunk[8];
  TRY(pread_all(check.fd, chunk, 8, off_t(pos - 8)));
  if (std::memcmp(chunk, "data", 4) != 0 || get_u32(chunk + 4) != actual)
    return ill_formed("recording data length validation failed");
  auto reader = core::WavReader::open(path);
  if (!reader || reader->format().sample_rate != kRate || reader->format().channels != 1 ||
      reader->format().bits_per_sample != 16 || reader->total_samples() != actual / 2)
    return ill_formed("recording WAV validation failed");
  fields["after_samples"] = actual / 2;
  return actual / 2;
}

}  // namespace recording

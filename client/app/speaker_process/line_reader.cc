#include "speaker_process/line_reader.h"

#include <unistd.h>

#include <cerrno>

namespace speaker_process {

LineRead LimitedLineReader::read_limited_line() {
  for (;;) {
    const size_t nl = buffer_.find('\n', start_ + scanned_);
    if (nl != std::string::npos) {
      const size_t length = nl + 1 - start_;
      if (length > max_line_ || total_ + length > max_total_) return LineOverLimit{};
      total_ += length;
      std::string line = buffer_.substr(start_, length);
      // Lines are handed out by moving a start mark; the bytes before it go when they are half
      // the buffer, so each byte is moved at most once more.
      start_ += length;
      if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
      } else if (start_ >= buffer_.size() / 2) {
        buffer_.erase(0, start_);
        start_ = 0;
      }
      scanned_ = 0;
      return line;
    }
    const size_t held = buffer_.size() - start_;
    scanned_ = held;
    // A line that cannot end within its limits is refused before more of it is kept.
    if (held > 0 && (held >= max_line_ || total_ + held >= max_total_)) return LineOverLimit{};
    if (eof_) return held == 0 ? LineRead(LineEnd{}) : LineRead(LineIncomplete{});
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    const size_t at = buffer_.size();
    buffer_.resize(at + kReadBuffer);
    const ssize_t n = ::read(fd_, buffer_.data() + at, kReadBuffer);
    buffer_.resize(at + static_cast<size_t>(n > 0 ? n : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      return LineIncomplete{};
    }
    if (n == 0) eof_ = true;
  }
}

bool LimitedLineReader::line_ready() const {
  return eof_ || buffer_.find('\n', start_ + scanned_) != std::string::npos;
}

}  // namespace speaker_process

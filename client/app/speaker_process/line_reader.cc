#include "speaker_process/line_reader.h"

#include <unistd.h>

#include <cerrno>

namespace speaker_process {

LineRead LimitedLineReader::read_limited_line() {
  for (;;) {
    const size_t nl = buffer_.find('\n', scanned_);
    if (nl != std::string::npos) {
      const size_t length = nl + 1;
      if (length > max_line_ || total_ + length > max_total_) return LineOverLimit{};
      total_ += length;
      std::string line = buffer_.substr(0, length);
      buffer_.erase(0, length);
      scanned_ = 0;
      return line;
    }
    scanned_ = buffer_.size();
    // A line that cannot end within its limits is refused before more of it is kept.
    if (!buffer_.empty() && (buffer_.size() >= max_line_ || total_ + buffer_.size() >= max_total_)) return LineOverLimit{};
    if (eof_) return buffer_.empty() ? LineRead(LineEnd{}) : LineRead(LineIncomplete{});
    char chunk[kReadBuffer];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LineIncomplete{};
    }
    if (n == 0) eof_ = true;
    else buffer_.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace speaker_process

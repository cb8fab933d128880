#include "speaker_process/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace speaker_process {

const char* LimitedLineReader::find_newline() const {
  if (found_ == nullptr) {
    const size_t held = end_ - start_;
    if (held > scanned_) found_ = static_cast<const char*>(std::memchr(buffer_.data() + start_ + scanned_, '\n', held - scanned_));
  }
  return found_;
}

LineRead LimitedLineReader::read_limited_line() {
  for (;;) {
    const size_t held = end_ - start_;
    if (const char* hit = find_newline()) {
      found_ = nullptr;
      const size_t length = static_cast<size_t>(hit - (buffer_.data() + start_)) + 1;
      if (length > max_line_ || total_ + length > max_total_) return LineOverLimit{};
      total_ += length;
      const std::string_view line(buffer_.data() + start_, length);
      start_ += length;
      scanned_ = 0;
      return line;
    }
    scanned_ = held;
    // A line that cannot end within its limits is refused before more of it is kept.
    if (held > 0 && (held >= max_line_ || total_ + held >= max_total_)) return LineOverLimit{};
    if (eof_) return held == 0 ? LineRead(LineEnd{}) : LineRead(LineIncomplete{});
    // The unfinished line moves to the front (lines handed out are no longer needed), and the
    // buffer grows only when that line leaves less than one read's room.
    if (start_ > 0) {
      if (held > 0) std::memmove(buffer_.data(), buffer_.data() + start_, held);
      start_ = 0;
      end_ = held;
    }
    if (buffer_.size() - end_ < kReadBuffer) buffer_.resize(end_ + kReadBuffer);
    const ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LineIncomplete{};
    }
    if (n == 0) eof_ = true;
    end_ += static_cast<size_t>(n);
  }
}

bool LimitedLineReader::line_ready() const { return eof_ || find_newline() != nullptr; }

}  // namespace speaker_process

namespace speaker_process {

bool LimitedLineReader::input_waiting() const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

}  // namespace speaker_process

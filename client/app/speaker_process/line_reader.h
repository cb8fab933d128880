#pragma once
// Line reading with limits, for the output of a child we do not trust: one line (its newline
// included) may hold at most `max_line` bytes and all lines together at most `max_total`.
#include <cstddef>
#include <string>
#include <variant>

namespace speaker_process {

inline constexpr size_t kWorkerMaxLine = 16u << 20;   // 16 MiB
inline constexpr size_t kWorkerMaxTotal = 20u << 20;  // 20 MiB
inline constexpr size_t kReadBuffer = 65536;

struct LineEnd {};         // a clean end of the stream
struct LineOverLimit {};   // a line or the total went over its limit
struct LineIncomplete {};  // a last line without its newline, or a read error
using LineRead = std::variant<std::string, LineEnd, LineOverLimit, LineIncomplete>;

// Reads from a blocking descriptor it does not own, through a 64 KiB buffer.
class LimitedLineReader {
 public:
  LimitedLineReader(int fd, size_t max_line, size_t max_total) : fd_(fd), max_line_(max_line), max_total_(max_total) {}
  // The next line with its newline.
  LineRead read_limited_line();
  // Whether the next read_limited_line() returns without reading (a whole line is held, or the end).
  bool line_ready() const;

 private:
  int fd_;
  size_t max_line_;
  size_t max_total_;
  size_t total_ = 0;
  std::string buffer_;  // bytes read; those from start_ on are past the last line handed out
  size_t start_ = 0;
  size_t scanned_ = 0;  // bytes from start_ known to hold no newline
  bool eof_ = false;
};

}  // namespace speaker_process

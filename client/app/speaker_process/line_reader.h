#pragma once
// Line reading with limits, for the output of a child we do not trust: one line (its newline
// included) may hold at most `max_line` bytes and all lines together at most `max_total`.
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace speaker_process {

inline constexpr size_t kWorkerMaxLine = 16u << 20;   // 16 MiB
inline constexpr size_t kWorkerMaxTotal = 20u << 20;  // 20 MiB
inline constexpr size_t kReadBuffer = 65536;

struct LineEnd {};         // a clean end of the stream
struct LineOverLimit {};   // a line or the total went over its limit
struct LineIncomplete {};  // a last line without its newline, or a read error
// A line points into the reader's buffer: it holds until the next read_limited_line().
using LineRead = std::variant<std::string_view, LineEnd, LineOverLimit, LineIncomplete>;

// Reads from a blocking descriptor it does not own into one buffer that grows only for a line
// longer than it, in reads of at least 64 KiB; lines are handed out in place, never copied.
class LimitedLineReader {
 public:
  LimitedLineReader(int fd, size_t max_line, size_t max_total) : fd_(fd), max_line_(max_line), max_total_(max_total) {}
  // The next line with its newline.
  LineRead read_limited_line();
  // Whether the next read_limited_line() returns without reading (a whole line is held, or the end).
  bool line_ready() const;
  // Whether the descriptor holds bytes, so that the next read does not wait.
  bool input_waiting() const;

 private:
  const char* find_newline() const;

  int fd_;
  size_t max_line_;
  size_t max_total_;
  size_t total_ = 0;
  std::vector<char> buffer_;  // [start_, end_) are the bytes past the last line handed out
  size_t start_ = 0;
  size_t end_ = 0;
  size_t scanned_ = 0;  // bytes from start_ known to hold no newline
  // The newline line_ready() found, kept so that the next read does not look for it again.
  mutable const char* found_ = nullptr;
  bool eof_ = false;
};

}  // namespace speaker_process

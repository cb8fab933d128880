#pragma once
// What a language-model server child says on standard error while it starts, kept as counts and
// one error class: the first line that names a known failure decides the class, and a bind error
// anywhere marks a port conflict so the start retries on another port. No text is kept.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/oneshot.h"

namespace ask_ai_runtime {

enum class RuntimeErrorClass : uint8_t {
  Other = 0,
  GpuInitFailed = 1,
  OutOfMemory = 2,
  DeviceLost = 3,
  ModelLoadFailed = 4,
  UnsupportedBinary = 5,
};

// "other", "gpu_init_failed", ... ; values above 5 read as "other".
std::string_view error_class_name(uint8_t value);

// Shared between the reader thread and the start. The flags are plain writes read after the
// reader finished (or racily while the child runs, which only matters for the retry decision).
struct StderrSummaryState {
  std::atomic<uint64_t> lines_seen{0};
  std::atomic<bool> port_conflict{false};
  std::atomic<bool> truncated{false};
  std::atomic<uint8_t> error_class{0};
};

struct StderrSummary {
  uint64_t lines_seen = 0;
  bool port_conflict = false;
  bool truncated = false;
  RuntimeErrorClass error_class = RuntimeErrorClass::Other;
};

inline constexpr size_t kMaxRetainedLine = 512;
inline constexpr size_t kReadChunk = 4096;

// The class of one line, or nothing.
std::optional<RuntimeErrorClass> classify_line(std::string_view line);
// Counts one line (at most 512 bytes) into the summary.
void classify_runtime_output_line(StderrSummaryState& summary, std::string_view line, bool truncated);

struct StderrReader {
  std::shared_ptr<StderrSummaryState> summary;
  std::optional<core::OneShot<bool>> done;  // answered once when the stream ended
};

// Starts the "ask-ai-runtime-stderr" thread over `fd` (owned; closed by the reader).
StderrReader spawn_stderr_reader(int fd);
// The summary now; when the child has exited the reader gets up to 400 ms to finish first.
StderrSummary collect_stderr_summary(StderrReader* reader, bool child_exited);

// The reader body, for tests and the thread: reads `fd` to its end (non-blocking descriptors are
// polled), then closes it.
void read_stderr_lines(int fd, StderrSummaryState& summary);

}  // namespace ask_ai_runtime

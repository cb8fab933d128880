// Standard error of a language-model server child: whatever bytes it prints, the reader counts
// one line per line feed (plus an unfinished last one), marks exactly the lines longer than 512
// bytes, and the class stays one of the six.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "ask_ai_runtime/stderr_summary.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::text(data, size);
  const int fd = ::memfd_create("stderr", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  ::lseek(fd, 0, SEEK_SET);
  ask_ai_runtime::StderrSummaryState summary;
  ask_ai_runtime::read_stderr_lines(fd, summary);  // closes fd

  uint64_t lines = 0;
  bool long_line = false;
  size_t start = 0;
  for (size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\n') {
      const size_t length = i - start;
      if (i < input.size() || length > 0) ++lines;
      if (length > ask_ai_runtime::kMaxRetainedLine) long_line = true;
      start = i + 1;
    }
  }
  FUZZ_CHECK(summary.lines_seen.load() == lines);
  FUZZ_CHECK(summary.truncated.load() == long_line);
  FUZZ_CHECK(summary.error_class.load() <= 5);
  return 0;
}

/*
 * Checks how the output lines of a child process become an error class, a line count and two
 * flags. The first two tests hand text straight to the classifier; the last two send bytes through
 * a real pipe to a reader and then collect its summary. In the pipe tests the write end is closed
 * before collecting, so that the reader meets the end of the input.
 */
#include "ask_ai_runtime/stderr_summary.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace ask_ai_runtime {
namespace {

TEST(RuntimeOutputClass, LinesFallIntoTheFirstMatchingClass) {
  struct Case {
    std::string line;
    std::optional<RuntimeErrorClass> expected;
  };
  // Order matters here: the first row names a GPU backend and an error, much like the cuda row,
  // yet must come out as OutOfMemory. The capitals in the second row must not prevent a match.
  const Case cases[] = {
      {"ggml_vulkan: error: failed to allocate buffer", RuntimeErrorClass::OutOfMemory},
      {"Vulkan: DEVICE LOST while loading", RuntimeErrorClass::DeviceLost},
      {"cuda init error", RuntimeErrorClass::GpuInitFailed},
      {"ggml_vulkan: found 1 device", std::nullopt},
      {"llama_model_load: error loading model: invalid GGUF", RuntimeErrorClass::ModelLoadFailed},
      {"error: unknown argument: --no-webui-mcp-proxy", RuntimeErrorClass::UnsupportedBinary},
      {"couldn't bind HTTP server socket, hostname: 127.0.0.1, port: 8080", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_line(c.line), c.expected) << c.line;
}

TEST(RuntimeOutputClass, TheFirstClassifiedLineWinsAndPortConflictsAreMarked) {
  StderrSummaryState s;
  classify_runtime_output_line(s, "loading", false);
  classify_runtime_output_line(s, "error: unknown argument --fit", false);
  classify_runtime_output_line(s, "out of memory", false);
  classify_runtime_output_line(s, "main: couldn't bind HTTP server socket, hostname: 127.0.0.1, port: 1", false);
  // Lines without a class count too, as do those that come after the class is settled.
  EXPECT_EQ(s.lines_seen.load(), 4u);
  EXPECT_EQ(s.error_class.load(), static_cast<uint8_t>(RuntimeErrorClass::UnsupportedBinary));
  // The port conflict is a flag of its own, so the bind failure still registers although the
  // second line has already fixed the class.
  EXPECT_TRUE(s.port_conflict.load());
  EXPECT_FALSE(s.truncated.load());
  EXPECT_EQ(error_class_name(5), "unsupported_binary");
  EXPECT_EQ(error_class_name(9), "other");
}

TEST(RuntimeOutputReader, CountsLinesOfAPipeAndCutsLongOnesAt512Bytes) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto reader = spawn_stderr_reader(fds[0]);
  // The class pattern lies beyond byte 512 of the long line, so it must not be seen.
  const std::string long_line = std::string(10'000, 'x') + " out of memory\n";
  // This writes 10,015 bytes as one line, with the pattern starting after byte 10,000.
  ASSERT_EQ(::write(fds[1], long_line.data(), long_line.size()), static_cast<ssize_t>(long_line.size()));
  const std::string tail = "errno=98";  // unfinished last line
  ASSERT_EQ(::write(fds[1], tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
  ::close(fds[1]);
  const StderrSummary s = collect_stderr_summary(&reader, true);
  // The cut line counts once, and the tail counts although no line feed ends it.
  EXPECT_EQ(s.lines_seen, 2u);
  EXPECT_TRUE(s.truncated);
  // On Linux 98 is EADDRINUSE; the flag also shows that the unfinished tail was examined.
  EXPECT_TRUE(s.port_conflict);
  EXPECT_EQ(s.error_class, RuntimeErrorClass::Other);

  // Without a reader the summary is empty rather than a failure.
  const StderrSummary none = collect_stderr_summary(nullptr, true);
  EXPECT_EQ(none.lines_seen, 0u);
  EXPECT_EQ(none.error_class, RuntimeErrorClass::Other);
}

TEST(RuntimeOutputReader, ASilentChildGivesZeroLines) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto reader = spawn_stderr_reader(fds[0]);
  ::close(fds[1]);
  const StderrSummary s = collect_stderr_summary(&reader, true);
  EXPECT_EQ(s.lines_seen, 0u);
  EXPECT_FALSE(s.truncated);
}

}  // namespace
}  // namespace ask_ai_runtime

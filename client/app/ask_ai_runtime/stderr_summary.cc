/*
 * Raw bytes from a child's standard error are cut into lines, and each line is matched against
 * fixed word lists and folded into a few atomics. A detached thread runs read_stderr_lines, which
 * passes each line to classify_runtime_output_line, while the starting side takes a snapshot with
 * collect_stderr_summary. Both sides hold the state through a shared pointer, so neither has to
 * outlive the other. The one-shot receiver tells the collector that the stream has been read to
 * its end.
 */
#include "ask_ai_runtime/stderr_summary.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <thread>

#include "core/thread_names.h"
#include "local_ai_runtime/runtime_output.h"

namespace ask_ai_runtime {
namespace {

// Entries in these lists must be lower case, because they are searched for in a lowered copy of
// the line.
constexpr std::array<std::string_view, 10> kOutOfMemory = {
    "out of memory",      "out-of-memory",           "cudaerrormemoryallocation", "failed to allocate",
    "allocation failed",  "unable to allocate",      "memory allocation failed",  "not enough memory",
    "insufficient memory", "bad_alloc"};
constexpr std::array<std::string_view, 8> kDeviceLost = {"device lost",  "device removed", "device reset",
                                                          "device_reset", "devicelost",     "device hang",
                                                          "gpu timeout",  "vk_error_device_lost"};
constexpr std::array<std::string_view, 12> kModelLoad = {
    "error loading model", "failed to load model",      "failed to load from", "invalid gguf",
    "bad magic",           "invalid magic",             "unknown model architecture", "unsupported model",
    "model file is invalid", "invalid tensor",          "missing tensor",      "checksum mismatch"};
constexpr std::array<std::string_view, 18> kUnsupported = {
    "unknown argument",      "unrecognized argument",   "invalid argument",
    "unknown option",        "unrecognized option",     "unsupported argument",
    "unsupported option",    "unsupported binary",      "illegal instruction",
    "entry point not found", "not a valid win32 application", "0xc000007b",
    "0xc0000135",            "0xc0000139",              "error while loading shared libraries",
    "cannot execute binary file", "exec format error",  "bad cpu type"};
// These words also occur in ordinary start-up output, so they count only together with one of
// kFailureWords.
constexpr std::array<std::string_view, 9> kGpuWords = {"vulkan", "cuda",   "ggml_vk",  "ggml_cuda", "ggml_backend_vk",
                                                        "ggml_backend_cuda", "metal", "directml", "gpu"};
constexpr std::array<std::string_view, 16> kFailureWords = {
    "error",   "fail",    "unable",      "cannot",      "can't",    "abort",     "not found", "no device",
    "unsupported", "invalid", "lost",    "denied",      "unavailable", "timed out", "timeout", "reset"};

template <size_t N>
bool contains_any(std::string_view lowered, const std::array<std::string_view, N>& patterns) {
  for (auto p : patterns)
    if (lowered.find(p) != std::string_view::npos) return true;
  return false;
}

}  // namespace

// The numbers must stay in step with RuntimeErrorClass.
std::string_view error_class_name(uint8_t value) {
  switch (value) {
    case 1: return "gpu_init_failed";
    case 2: return "out_of_memory";
    case 3: return "device_lost";
    case 4: return "model_load_failed";
    case 5: return "unsupported_binary";
    default: return "other";
  }
}

// The lists are tried from specific to general, so the order decides when several match. "failed
// to load model: unable to allocate" gives OutOfMemory, and "vulkan: device lost" gives DeviceLost
// although it also fits the GPU pair tested last.
std::optional<RuntimeErrorClass> classify_line(std::string_view line) {
  std::string lowered(line);
  // Only A to Z are changed, so the result doesn't depend on the locale and bytes of UTF-8 text
  // stay as they are.
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (contains_any(lowered, kOutOfMemory)) return RuntimeErrorClass::OutOfMemory;
  if (contains_any(lowered, kDeviceLost)) return RuntimeErrorClass::DeviceLost;
  if (contains_any(lowered, kModelLoad)) return RuntimeErrorClass::ModelLoadFailed;
  if (contains_any(lowered, kUnsupported)) return RuntimeErrorClass::UnsupportedBinary;
  if (contains_any(lowered, kGpuWords) && contains_any(lowered, kFailureWords)) return RuntimeErrorClass::GpuInitFailed;
  return std::nullopt;
}

void classify_runtime_output_line(StderrSummaryState& summary, std::string_view line, bool truncated) {
  // Lines from read_stderr_lines already fit; this bounds direct callers. Of a 600-byte line only
  // the first 512 bytes are searched.
  if (line.size() > kMaxRetainedLine) {
    line = line.substr(0, kMaxRetainedLine);
    truncated = true;
  }
  // Kept apart from the error class, so a bind error is noted even after another line has set the
  // class.
  if (local_ai_runtime::is_address_in_use(line)) summary.port_conflict.store(true, std::memory_order_relaxed);
  const auto cls = classify_line(line);
  summary.lines_seen.fetch_add(1, std::memory_order_relaxed);
  if (truncated) summary.truncated.store(true, std::memory_order_relaxed);
  if (cls) {
    uint8_t expected = 0;
    // Succeeds only while the class is still 0, so the first one found stays: after "bad magic"
    // stores 4, a later "out of memory" can't replace it. classify_line never returns Other, so 0
    // reliably means none yet.
    summary.error_class.compare_exchange_strong(expected, static_cast<uint8_t>(*cls));
  }
}

void read_stderr_lines(int fd, StderrSummaryState& summary) {
  std::array<char, kReadChunk> chunk{};
  std::string line;
  line.reserve(kMaxRetainedLine);
  bool truncated = false;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Without a time limit, poll sleeps until there is data or the other end hangs up; the
        // next read then tells which.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
        continue;
      }
      break;  // a read error ends the stream
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = chunk[static_cast<size_t>(i)];
      if (c == '\n') {
        classify_runtime_output_line(summary, line, truncated);
        line.clear();
        truncated = false;
      } else if (line.size() < kMaxRetainedLine) {
        line.push_back(c);
      } else {
        // The rest of the line is dropped up to its newline, which bounds memory. A line of
        // exactly 512 bytes is still whole; the 513th sets the mark.
        truncated = true;
      }
    }
  }
  // The last line may lack a newline, for example when the child dies while writing, and is
  // counted all the same.
  if (!line.empty() || truncated) classify_runtime_output_line(summary, line, truncated);
  ::close(fd);
}

StderrReader spawn_stderr_reader(int fd) {
  StderrReader reader;
  reader.summary = std::make_shared<StderrSummaryState>();
  auto [sender, receiver] = core::make_oneshot<bool>();
  reader.done.emplace(std::move(receiver));
  try {
    std::thread([fd, summary = reader.summary, sender = std::move(sender)]() mutable {
      core::set_current_thread_name("ask-ai-runtime-stderr");
      // Sending comes after this call, so whoever receives the answer finds the counters final and
      // fd closed.
      read_stderr_lines(fd, *summary);
      sender.send(true);
    }).detach();
  } catch (const std::system_error&) {
    ::close(fd);
  }
  return reader;
}

StderrSummary collect_stderr_summary(StderrReader* reader, bool child_exited) {
  StderrSummary out;
  if (!reader || !reader->summary) return out;
  // A dead child's last lines may still be unread, and they often name the failure. While the
  // child runs the stream stays open, so waiting would gain nothing. The outcome is ignored: after
  // a timeout the counts so far are used.
  if (child_exited && reader->done) (void)reader->done->wait(std::chrono::milliseconds(400), core::real_clock());
  const auto& s = *reader->summary;
  out.lines_seen = s.lines_seen.load();
  out.port_conflict = s.port_conflict.load();
  out.truncated = s.truncated.load();
  const uint8_t cls = s.error_class.load();
  out.error_class = static_cast<RuntimeErrorClass>(cls > 5 ? 0 : cls);
  return out;
}

}  // namespace ask_ai_runtime

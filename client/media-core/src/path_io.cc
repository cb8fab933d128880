// The call frame's shared state (last error, session log) and the file routines every media
// operation reads and writes through.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "internal.h"

namespace fs = std::filesystem;

namespace maltorin::internal {

namespace {

// Built on first use, so a failure reported during another file's static initialisation still
// finds it constructed. It is not recursive: code holding it must not report a failure or copy the
// last error.
std::mutex& error_mutex() {
  static std::mutex mu;
  return mu;
}
std::string& last_error_text() {  // guarded by error_mutex()
  static std::string text;
  return text;
}

// A variable that is set but empty counts as unset, so an empty XDG_STATE_HOME falls through to
// HOME.
const char* non_empty_env(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

// Logging is best effort: when there is no path, directory or file, the line is dropped silently.
// It must not report its own failures, because set_last_native_error calls it with the error mutex
// held and would lock it a second time.
void append_native_log(const std::string& message) {
  fs::path path = native_log_path();
  if (path.empty()) return;
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return;
  }
  std::FILE* f = std::fopen(path.c_str(), "ae");
  if (f == nullptr) return;
  struct timeval tv{};
  gettimeofday(&tv, nullptr);
  struct tm tm{};
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &tm);
  int ms = static_cast<int>((tv.tv_usec / 1000) % 1000);
  std::string line = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d} [info] [native] {}\n",
                                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                 ms, message);
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

}  // namespace

// An explicit session log wins, then XDG_STATE_HOME, then HOME. With only HOME=/home/u set, the
// result is /home/u/.local/state/Maltorin/logs/native.log.
fs::path native_log_path() {
  if (const char* p = non_empty_env("MALTORIN_SESSION_LOG")) return fs::path(p);
  fs::path state;
  if (const char* x = non_empty_env("XDG_STATE_HOME")) {
    state = x;
  } else if (const char* home = non_empty_env("HOME")) {
    state = fs::path(home) / ".local" / "state";
  } else {
    return {};
  }
  return state / "Maltorin" / "logs" / "native.log";
}

// The log line is written inside the lock, so error lines from several threads appear in the order
// in which they replaced the last error.
void set_last_native_error(const std::string& text) {
  std::lock_guard lock(error_mutex());
  last_error_text() = text;
  append_native_log("error: " + text);
}

void report_native_failure(const char* op, const char* text) {
  set_last_native_error(std::string(op ? op : "native") + ": " + (text ? text : "unknown"));
}

int32_t fail_native(int32_t code, const char* op, const char* text) {
  report_native_failure(op, text);
  return code;
}

void log_native_event(const char* op, const char* text) {
  if (text == nullptr) return;
  append_native_log(std::string(op ? op : "native") + ": " + text);
}

// A failure line reads like "exit rc=-5 | ffmpeg_open_input: open failed: a.mp4". The last error
// is shared by the whole process, so the appended text is whatever was reported most recently, on
// whichever thread.
void log_native_exit(const char* op, int32_t result) {
  if (result == 0) {
    log_native_event(op, "exit ok");
    return;
  }
  std::string line = fmt::format("exit rc={}", result);
  std::string last = copy_last_native_error();
  if (!last.empty()) line += " | " + last;
  log_native_event(op, line);
}

std::string copy_last_native_error() {
  std::lock_guard lock(error_mutex());
  return last_error_text();
}

// The pointer holds until the same thread calls this again or ends; a caller that needs the text
// longer must copy it.
const char* last_native_error() {
  // Each thread reads its own copy, so another thread's failure cannot free the text under it.
  thread_local std::string copy;
  copy = copy_last_native_error();
  return copy.c_str();
}

void report_progress(MediaProgressFn progress, void* user, double fraction, const char* stage) {
  if (progress != nullptr) progress(fraction, stage, user);
}

fs::path path_from_utf8(const char* s) { return fs::path(s ? s : ""); }

// An entry that cannot be examined, for example behind a directory without search permission,
// counts as absent.
bool path_exists_utf8(const char* s) {
  std::error_code ec;
  auto st = fs::status(path_from_utf8(s), ec);
  if (ec) return false;
  return fs::exists(st);
}

// Returns -1 on failure, which keeps a missing file apart from an empty one, whose size is 0.
int64_t path_file_size_utf8(const char* s) {
  std::error_code ec;
  auto n = fs::file_size(path_from_utf8(s), ec);
  if (ec) return -1;
  return static_cast<int64_t>(n);
}

// Success is judged by the error code, not by the returned bool, which is false when the directory
// already exists.
bool create_directories_utf8(const char* s) {
  std::error_code ec;
  fs::create_directories(path_from_utf8(s), ec);
  return !ec;
}

std::string ffmpeg_err_str(int code) {
  char buf[256] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

namespace {
// A plain pointer without synchronisation: swap it only while no thread is writing.
WriteFn g_write = ::write;
}

void set_write_for_tests(WriteFn fn) { g_write = fn != nullptr ? fn : ::write; }

// If 10 bytes are asked for and the first call takes 4, the next starts at p + 4 with 6 left.
// After an error the bytes already written stay in the file, and their count is not returned.
int64_t write_fully(int fd, const void* buf, size_t size) {
  const auto* p = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  while (done < size) {
    ssize_t n = g_write(fd, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    // Without this, a writer that keeps returning 0 would make the loop spin forever.
    if (n == 0) return -EIO;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

namespace {

constexpr int kIoBufferSize = 32768;

int fd_of(void* opaque) { return static_cast<int>(reinterpret_cast<intptr_t>(opaque)); }

int io_read(void* opaque, uint8_t* buf, int size) {
  for (;;) {
    ssize_t n = ::read(fd_of(opaque), buf, static_cast<size_t>(size));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    // FFmpeg expects end of file as AVERROR_EOF, not as a read of 0 bytes.
    if (n == 0) return AVERROR_EOF;
    return static_cast<int>(n);
  }
}

// A short write would drop the rest of FFmpeg's buffer without a word: write all of it.
int io_write(void* opaque, uint8_t* buf, int size) {
  int64_t n = write_fully(fd_of(opaque), buf, static_cast<size_t>(size));
  return n < 0 ? static_cast<int>(n) : size;
}

// AVSEEK_SIZE asks for the file size and leaves the position alone. For real seeks FFmpeg's own
// flag bits are stripped, since lseek knows only the plain whence values.
int64_t io_seek(void* opaque, int64_t offset, int whence) {
  int fd = fd_of(opaque);
  if (whence & AVSEEK_SIZE) {
    struct stat st{};
    if (fstat(fd, &st) != 0) return -errno;
    return st.st_size;
  }
  off_t pos = lseek(fd, offset, whence & ~(AVSEEK_SIZE | AVSEEK_FORCE));
  if (pos < 0) return -errno;
  return pos;
}

// Order matters: buffered output is flushed while the descriptor is still open. The buffer is
// freed through io->buffer because FFmpeg may have replaced the one make_io allocated.
void release_io(AVIOContext** pio) {
  AVIOContext* io = *pio;
  if (io == nullptr) return;
  if (io->write_flag) avio_flush(io);
  int fd = fd_of(io->opaque);
  if (fd >= 0) ::close(fd);
  av_freep(&io->buffer);
  avio_context_free(pio);
}

// Takes ownership of fd: on failure it is already closed, so callers only report. On success the
// descriptor number itself travels in the opaque pointer, and release_io closes it.
AVIOContext* make_io(int fd, bool writable) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  if (buffer == nullptr) {
    ::close(fd);
    return nullptr;
  }
  AVIOContext* io = avio_alloc_context(buffer, kIoBufferSize, writable ? 1 : 0,
                                       reinterpret_cast<void*>(static_cast<intptr_t>(fd)),
                                       writable ? nullptr : io_read, writable ? io_write : nullptr, io_seek);
  if (io == nullptr) {
    av_free(buffer);
    ::close(fd);
  }
  return io;
}

}  // namespace

// On success the context must go back through ffmpeg_close_input, because FFmpeg does not close
// custom I/O itself. Failures give -5 for open, -12 for allocation, or FFmpeg's own negative code;
// null arguments return without touching the last error.
int32_t ffmpeg_open_input(AVFormatContext** ctx, const char* path) {
  if (ctx == nullptr || path == nullptr) return AVERROR(EINVAL);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    report_native_failure("ffmpeg_open_input", std::string("open failed: ") + path);
    return -5;
  }
  AVIOContext* io = make_io(fd, false);
  if (io == nullptr) {
    report_native_failure("ffmpeg_open_input", "avio alloc failed");
    return -12;
  }
  AVFormatContext* fmt_ctx = avformat_alloc_context();
  if (fmt_ctx == nullptr) {
    release_io(&io);
    report_native_failure("ffmpeg_open_input", "format alloc failed");
    return -12;
  }
  fmt_ctx->pb = io;
  fmt_ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
  *ctx = fmt_ctx;
  // No demuxer may open anything beyond this one descriptor: a playlist or reference file brought
  // as media must not make us read other files or reach the network.
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "", 0);
  int rc = avformat_open_input(ctx, "", nullptr, &opts);
  // FFmpeg leaves the options it did not consume in the dictionary, so it is freed on both
  // outcomes.
  av_dict_free(&opts);
  if (rc < 0) {
    // avformat_open_input frees the context on failure but leaves custom I/O to us.
    *ctx = nullptr;
    release_io(&io);
    report_native_failure("ffmpeg_open_input", ffmpeg_err_str(rc) + " path=" + path);
    return rc;
  }
  return rc;
}

int32_t ffmpeg_open_output(AVFormatContext* ctx, const char* path, bool append) {
  if (ctx == nullptr || path == nullptr) return AVERROR(EINVAL);
  // Append keeps the existing bytes and, without O_CREAT, fails with -5 when the file is missing.
  int flags = O_RDWR | O_CLOEXEC | (append ? 0 : (O_CREAT | O_TRUNC));
  int fd = ::open(path, flags, 0644);
  if (fd < 0) {
    report_native_failure("ffmpeg_open_output",
                          std::string(append ? "open append failed: " : "open write failed: ") + path);
    return -5;
  }
  AVIOContext* io = make_io(fd, true);
  if (io == nullptr) {
    report_native_failure("ffmpeg_open_output", "avio alloc failed");
    return -12;
  }
  ctx->pb = io;
  ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
  return 0;
}

// Clearing pb makes a second call harmless and leaves no dangling pointer in the context, which
// the caller still has to free.
void ffmpeg_close_output(AVFormatContext* ctx) {
  if (ctx == nullptr || ctx->pb == nullptr) return;
  AVIOContext* io = ctx->pb;
  ctx->pb = nullptr;
  release_io(&io);
}

void ffmpeg_close_input(AVFormatContext** ctx) {
  if (ctx == nullptr || *ctx == nullptr) return;
  AVIOContext* io = (*ctx)->pb;
  (*ctx)->pb = nullptr;
  release_io(&io);
  avformat_close_input(ctx);
}

}  // namespace maltorin::internal

namespace maltorin {

// Sets the shorter side to short_side and scales the longer one in proportion. Sizes below 1 come
// back unscaled, and a square stays square.
ScaleDimensions compute_scale_dimensions(int32_t width, int32_t height, int32_t short_side) {
  if (width < 1 || height < 1 || short_side < 1) return {width, height, height >= width};
  bool portrait = height > width;
  if (width == height) return {short_side, short_side, false};
  auto scaled = [short_side](int32_t longer, int32_t shorter) {
    auto v = static_cast<int32_t>(std::fma(static_cast<double>(short_side),
                                           static_cast<double>(longer) / static_cast<double>(shorter), 0.5));
    // Rounds the longer side up to an even number: 854x480 at short side 720 gives 1281.5, cut to
    // 1281, then 1282.
    if (v % 2 != 0) ++v;
    return v;
  };
  if (portrait) return {short_side, scaled(height, width), true};
  return {scaled(width, height), short_side, false};
}

}  // namespace maltorin

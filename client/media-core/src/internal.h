#pragma once
// What every operation of the library shares: the last error, the session log, the failure and
// progress routines, path queries and FFmpeg contexts over descriptors we open ourselves.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "maltorin/maltorin_core.h"

struct AVFormatContext;

namespace maltorin::internal {

// A caller's cancel flag: null means never cancelled. The caller sets it from another thread while
// the operation and its workers run, so it is read atomically; the load only reads the word.
inline bool is_cancelled(const int32_t* flag) {
  return flag != nullptr && std::atomic_ref<int32_t>(*const_cast<int32_t*>(flag)).load(std::memory_order_acquire) != 0;
}
// Copies `s` into a caller's buffer of `cap` bytes (cap >= 1), cut to fit, always terminated.
inline void copy_text(char* dst, size_t cap, const std::string& s) {
  size_t n = std::min(s.size(), cap - 1);
  std::memcpy(dst, s.data(), n);
  dst[n] = '\0';
}

// Under the last-error mutex: replaces the last error and logs "error: " + text.
void set_last_native_error(const std::string& text);
// The last error becomes op + ": " + text ("native" for a NULL op, "unknown" for a NULL text).
void report_native_failure(const char* op, const char* text);
inline void report_native_failure(const char* op, const std::string& text) {
  report_native_failure(op, text.c_str());
}
// Reports the failure of op and returns code; every failure return goes through it.
int32_t fail_native(int32_t code, const char* op, const char* text);
inline int32_t fail_native(int32_t code, const char* op, const std::string& text) {
  return fail_native(code, op, text.c_str());
}
// Appends "op: text" to the session log (nothing for a NULL text).
void log_native_event(const char* op, const char* text);
inline void log_native_event(const char* op, const std::string& text) { log_native_event(op, text.c_str()); }
// "exit ok" or "exit rc=<code>" plus " | " and the last error when there is one.
void log_native_exit(const char* op, int32_t result);
std::string copy_last_native_error();
// The calling thread's own copy of the last error, refreshed on each call.
const char* last_native_error();
void report_progress(MediaProgressFn progress, void* user, double fraction, const char* stage);

// The session log file, empty when there is nowhere to log.
std::filesystem::path native_log_path();

// Runs `body` inside the frame of a framed export: enter and exit lines, exceptions to -100/-101.
template <class F>
int32_t framed(const char* op, F&& body);

// Paths (a NULL string is the empty path).
std::filesystem::path path_from_utf8(const char* s);
bool path_exists_utf8(const char* s);
int64_t path_file_size_utf8(const char* s);
bool create_directories_utf8(const char* s);

// FFmpeg demuxer and muxer contexts over descriptors the library opens.
int32_t ffmpeg_open_input(AVFormatContext** ctx, const char* path);
int32_t ffmpeg_open_output(AVFormatContext* ctx, const char* path, bool append);
void ffmpeg_close_output(AVFormatContext* ctx);
void ffmpeg_close_input(AVFormatContext** ctx);

// Base URL and path: one slash where both bring one, otherwise run together unchanged.
std::string join_url(const std::string& base, const std::string& path);

// FFmpeg's text for an error code.
std::string ffmpeg_err_str(int code);

// The write(2) behind write_fully; tests put a short-writing one in its place.
using WriteFn = long (*)(int, const void*, size_t);
void set_write_for_tests(WriteFn fn);

// Writes all of buf to fd, retrying short writes and EINTR; the bytes written or -errno.
int64_t write_fully(int fd, const void* buf, size_t size);

// CityHash-derived 64-hex-digit key text. Not a SHA-256: state files on disk are named by it.
std::string sha256_hex(const std::string& text);
uint64_t city_hash64(const char* s, size_t n);

}  // namespace maltorin::internal

namespace maltorin {

struct ScaleDimensions {
  int32_t width = 0;
  int32_t height = 0;
  bool portrait = false;
};
ScaleDimensions compute_scale_dimensions(int32_t width, int32_t height, int32_t short_side);

}  // namespace maltorin

#include "internal_frame.h"

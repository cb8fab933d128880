/*
 * Runs audio questions in short-lived child processes, so a stuck audio call can be ended with its
 * process. The device query starts a child, drains its output on a reader thread while polling for
 * its exit, and parses the output as JSON only after a clean exit. A guard object ends the child
 * and journals the result on every return once it exists. The permission request asks the capture
 * library first and, for one backend, corrects that answer with the word a second kind of child
 * prints.
 */
#include "recording/device_query.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "capture_callbacks/capture_callbacks.h"
#include "core/fs.h"
#include "core/journal.h"
#include "core/process.h"
#include "core/thread_names.h"
#include "core/unicode.h"

extern char** environ;

namespace recording {

namespace cj = core::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kDeviceQueryWait = kDeviceQueryChildLimit;
constexpr auto kPermissionWait = 3s;
constexpr auto kPollEvery = 10ms;

// Our environment without the development pid file, which belongs to the parent alone.
std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // The "=" is part of the match, so a variable whose name merely begins the same way is kept.
    if (entry.starts_with("VESPERLYN_DEV_PID_FILE=")) continue;
    env.emplace_back(entry);
  }
  return env;
}

core::Result<std::filesystem::path> own_program(const ChildQueryOptions& options) {
  if (!options.program.empty()) return options.program;
  std::error_code ec;
  // The link gives the path of the running executable, and the application is then looked for in
  // the same directory.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return core::fail(kDeviceQueryFailed, kDeviceQueryFailed);
  return query_child_program(exe, exe.parent_path() / kApplicationExecutableName);
}

core::Result<core::process::Child> spawn_query(const std::filesystem::path& program, std::string_view mode) {
  // Only stdout carries the answer. With stdin and stderr on null, the child cannot wait for input
  // and its error output stays out of the result.
  return core::process::Child::spawn({.program = program,
                                      .args = {std::string(mode)},
                                      .env = child_environment(),
                                      .stdin_mode = core::process::Stdio::Null,
                                      .stdout_mode = core::process::Stdio::Pipe,
                                      .stderr_mode = core::process::Stdio::Null});
}

struct ReadResult {
  std::string bytes;
  bool failed = false;
};

// Reads `fd` (non-blocking) to its end or to `cap` bytes, then closes it.
ReadResult read_capped(int fd, size_t cap) {
  ReadResult out;
  char buf[65536];
  while (out.bytes.size() < cap) {
    // Each read is limited to the room left, so the result never exceeds `cap`.
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, cap - out.bytes.size()));
    if (n > 0) {
      out.bytes.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // Nothing to read yet: waits up to 50 ms and tries again. A timeout, an interruption or a
      // hang-up all lead back to the read, which tells data from the end.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) < 0 && errno != EINTR) {
        out.failed = true;
        break;
      }
      continue;
    }
    out.failed = true;
    break;
  }
  ::close(fd);
  return out;
}

cj::Value optional_text(const std::optional<std::string>& s) { return s ? cj::Value(*s) : cj::Value(nullptr); }

// Ends and journals one device-query child, on every way out of the query.
struct DeviceQueryChild {
  core::process::Child child;
  core::Clock::MonoTime started;
  std::string operation_id;
  std::optional<std::string> session_id;
  // Starts as "error", so a return that sets nothing else is journaled as a failure.
  std::string outcome = "error";
  bool journal = false;
  const core::Clock* clock;

  ~DeviceQueryChild() {
    const pid_t pid = child.pid();
    auto status = child.status();
    bool cleanup_complete = status.has_value();
    // No exit status yet means the child may still run, so it is ended here. If that fails too,
    // the record shows an incomplete cleanup and a null exit code.
    if (!status) {
      auto ended = child.terminate(0ms, *clock);
      cleanup_complete = ended.has_value();
      if (ended) status = *ended;
    }
    // A failed query is journaled even when the caller asked for no journal; only a success can go
    // unrecorded.
    if (journal || outcome != "ok") {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock->mono_now() - started);
      runtime_journal::record("recording.capture", "child_exit",
                              {{"operation_id", operation_id},
                               {"session_id", optional_text(session_id)},
                               {"child_pid", pid},
                               {"outcome", outcome},
                               {"exit_code", status && status->code ? cj::Value(*status->code) : cj::Value(nullptr)},
                               {"cleanup_complete", cleanup_complete},
                               {"elapsed_ms", elapsed.count()}});
    }
  }
};

std::unexpected<core::Error> query_error(const char* code) { return core::fail(code, code); }

}  // namespace

core::Result<cj::Value> query_devices_in_child(std::string_view operation_id, const std::optional<std::string>& session_id,
                                               bool journal, const ChildQueryOptions& options) {
  const core::Clock& clock = options.clock ? *options.clock : core::real_clock();
  // Taken before the program lookup and the spawn, so their time counts towards the limit.
  const auto started = clock.mono_now();
  auto program = own_program(options);
  if (!program) return query_error(kDeviceQueryFailed);
  auto spawned = spawn_query(*program, "--query-audio-devices");
  if (!spawned) return query_error(kDeviceQueryFailed);
  // From here on each return passes through the guard's destructor, which needs `clock` to outlive
  // it.
  DeviceQueryChild guard{std::move(*spawned), started, std::string(operation_id), session_id, "error", journal, &clock};
  if (journal) {
    runtime_journal::record("recording.capture", "child_spawn",
                            {{"operation_id", guard.operation_id},
                             {"session_id", optional_text(session_id)},
                             {"child_pid", guard.child.pid()}});
  }
  if (guard.child.stdout_fd() < 0) return query_error(kDeviceQueryFailed);
  // The reader closes the descriptor it is given, so it gets a copy and the child object keeps its
  // own.
  const int out_fd = ::dup(guard.child.stdout_fd());
  if (out_fd < 0) return query_error(kDeviceQueryFailed);
  ReadResult read;
  std::thread reader;
  try {
    // Output is drained while the child runs, since a full pipe would block the child before it
    // could exit. `read` belongs to this thread until the join and must not be touched earlier.
    reader = std::thread([&read, out_fd] {
      core::set_current_thread_name("vesperlyn-device-output");
      // The one extra byte tells an output of exactly the limit, which is accepted, from a longer
      // one, which is refused below.
      read = read_capped(out_fd, kDeviceQueryMaxBytes + 1);
    });
  } catch (const std::system_error&) {
    ::close(out_fd);
    return query_error(kDeviceQueryFailed);
  }

  std::optional<const char*> answer;
  for (;;) {
    auto polled = guard.child.wait(0ms, clock);
    if (!polled) {
      answer = kDeviceQueryFailed;
      break;
    }
    if (*polled) {
      const auto& st = **polled;
      // Exit code 124 is the child reporting a timeout of its own, and it gets the same answer as
      // the limit below.
      if (st.code == 124) {
        guard.outcome = "timeout";
        // The child's output is not parsed once an answer is set.
        answer = kDeviceQueryTimeout;
      } else if (st.code != 0) {
        answer = kDeviceQueryFailed;
      }
      break;
    }
    if (clock.mono_now() - started >= kDeviceQueryWait) {
      guard.outcome = "timeout";
      answer = kDeviceQueryTimeout;
      break;
    }
    clock.sleep_for(kPollEvery);
  }
  if (!guard.child.status()) (void)guard.child.terminate(0ms, clock);  // also ends a child that keeps the pipe open
  // Must come before any return below: destroying a thread that was not joined ends the program.
  // It also makes `read` complete and visible here.
  reader.join();
  if (answer) return query_error(*answer);
  if (read.failed || read.bytes.size() > kDeviceQueryMaxBytes) return query_error(kDeviceQueryFailed);
  auto parsed = cj::parse(read.bytes);
  if (!parsed) return query_error(kDeviceQueryFailed);
  // Set only after parsing, so a child that exits with 0 but prints something other than JSON is
  // still journaled as "error".
  guard.outcome = "ok";
  return std::move(*parsed);
}

std::filesystem::path query_child_program(const std::filesystem::path& program,
                                          const std::filesystem::path& application) {
  std::error_code ec;
  // A lookup error counts as no application: `ec` is not examined, and the running program is used
  // instead.
  if (std::filesystem::is_regular_file(application, ec) && ::access(application.c_str(), X_OK) == 0) return application;
  return program;
}

// Takes over `fd` and closes it on every path. Reads at most 64 bytes, enough for the expected
// one-word answers.
std::optional<std::string> read_permission_output(int fd) {
  // The child has exited: whatever it wrote is in the pipe already.
  std::string bytes(64, '\0');
  size_t have = 0;
  bool failed = false;
  while (have < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n > 0) {
      have += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN only means that the pipe is empty, so it ends the read with what has arrived. Other
    // errors discard it.
    if (n < 0 && errno != EAGAIN) failed = true;
    break;
  }
  ::close(fd);
  if (failed) return std::nullopt;
  bytes.resize(have);
  return core::unicode::sanitize_utf8(bytes);
}

namespace {

// Answers "granted", "denied", "not_requested" or "unavailable"; each failure on the way becomes
// "unavailable", so the caller needs no error path.
std::string ask_permission_child(const ChildQueryOptions& options) {
  const core::Clock& clock = options.clock ? *options.clock : core::real_clock();
  auto program = own_program(options);
  if (!program) return "unavailable";
  auto child = spawn_query(*program, "--query-system-audio-permission");
  if (!child) return "unavailable";
  const auto started = clock.mono_now();
  std::optional<core::process::ExitStatus> status;
  for (;;) {
    auto polled = child->wait(0ms, clock);
    if (!polled) break;
    if (*polled) {
      status = **polled;
      break;
    }
    if (clock.mono_now() - started >= kPermissionWait) break;
    clock.sleep_for(kPollEvery);
  }
  // Covers a failed poll, the time limit, a non-zero exit and an end without an exit code, as an
  // empty code also differs from 0.
  if (!status || status->code != 0) {
    (void)child->terminate(0ms, clock);
    return "unavailable";
  }
  // A copy, because the reading function closes the descriptor it receives.
  const int fd = child->stdout_fd() >= 0 ? ::dup(child->stdout_fd()) : -1;
  if (fd < 0) return "unavailable";
  auto text = read_permission_output(fd);
  if (!text) return "unavailable";
  const auto first = text->find_first_not_of(" \t\r\n\f\v");
  const auto last = text->find_last_not_of(" \t\r\n\f\v");
  // Output such as "granted" with a line end becomes the bare word; blank output becomes an empty
  // text and fails the comparison.
  const std::string trimmed = first == std::string::npos ? "" : text->substr(first, last - first + 1);
  if (trimmed == "granted" || trimmed == "denied" || trimmed == "not_requested") return trimmed;
  return "unavailable";
}

}  // namespace

core::Result<cj::Value> request_audio_permission(std::string_view kind, bool open_settings, const ChildQueryOptions& options) {
  // The library takes a C string, which would end at an embedded NUL, so it would see a shorter
  // kind than the one compared below.
  if (kind.find('\0') != std::string_view::npos) return core::fail("Unsupported audio permission");
  const auto* lib = capture_library();
  const std::string k(kind);
  // Without the library or its permission function the text stays empty and is refused below as
  // not being a JSON object.
  std::string text = lib && lib->permission ? take_capture_string(lib->permission(k.c_str(), open_settings)) : std::string();
  auto parsed = cj::parse(text);
  if (!parsed || !parsed->is_object()) return core::fail("Audio permission result is unavailable");
  cj::Value answer = std::move(*parsed);
  // Copied first, because `permission_result` may be overwritten below while the library's own
  // answer is still needed.
  const cj::Value library_result = cj::member(answer, "permission_result");
  const bool tap = cj::member(answer, "system_audio_backend") == "core_audio_tap";
  // Done for every kind of request on this backend, so a microphone request also brings back the
  // system audio state.
  if (tap) answer["system_audio_permission"] = ask_permission_child(options);
  if (kind == "system_audio" && !open_settings && tap) {
    answer["permission_request_result"] = library_result;
    const std::string child = answer["system_audio_permission"].get<std::string>();
    // A definite answer from the child replaces the library's. An indefinite one does so only if
    // the library did not report a failure: "timeout" stays despite "not_requested", but "granted"
    // gives way to "unavailable".
    if (child == "granted" || child == "denied") {
      answer["permission_result"] = child;
    } else if (!(library_result == "unavailable" || library_result == "unsupported" || library_result == "timeout")) {
      answer["permission_result"] = child;
    }
  }
  return answer;
}

}  // namespace recording

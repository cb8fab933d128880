/*
 * Vets one request in the worker process, runs the engine on it and reports the outcome as an
 * event line. run_worker_main checks in a fixed order: argument directories, the request line, the
 * audio path, the model tree, then the helper's conditions. Only a request that passes them all
 * starts the lifeline, sets the process-wide storage roots and reaches the engine. Refusals and
 * the engine's terminal event leave through the same descriptor.
 */
#include "speaker_process/worker_main.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "local_ai_models/storage.h"
#include "speaker_models/model_files.h"
#include "speaker_process/local_engine.h"
#include "speaker_process/pipe_threads.h"

namespace speaker_process {

namespace fs = std::filesystem;

namespace {

struct Refused {
  FailureKind kind;
};

// Reads up to and including the first newline. A longer line is RequestLimit; an end or an error
// before the newline is InvalidRequest.
std::variant<std::string, Refused> read_request_line(int fd) {
  std::string line;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Refused{FailureKind::InvalidRequest};
    const std::string_view got(chunk, static_cast<size_t>(n));
    const size_t nl = got.find('\n');
    const size_t take = nl == std::string_view::npos ? got.size() : nl + 1;
    // The newline counts towards the limit: 65,535 characters plus the newline pass, while 65,536
    // characters are refused as soon as the newline or any other byte follows. Bytes after the
    // newline in the same chunk are dropped.
    if (line.size() + take > kMaxRequestLine) return Refused{FailureKind::RequestLimit};
    line.append(got.substr(0, take));
    if (nl != std::string_view::npos) return line;
  }
}

// Compares whole path components, so `/d/uploads2/x` is not inside `/d/uploads`, and a path equal
// to the root counts as inside. Nothing is resolved here, so both paths must already be canonical.
bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p)
    if (p == path.end() || *p != *r) return false;
  return true;
}

}  // namespace

core::Result<fs::path> canonical_directory(const fs::path& path) {
  if (!path.is_absolute()) return core::fail("not absolute");
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec || !fs::is_directory(canonical, ec)) return core::fail("not a directory");
  return canonical;
}

core::Result<fs::path> resolve_worker_audio_path(const fs::path& wav, const fs::path& data_root) {
  if (!wav.is_absolute()) return core::fail("not absolute");
  std::error_code ec;
  const fs::path uploads = fs::canonical(data_root / "uploads", ec);
  // `data_root` must be canonical itself, because it is compared as given. An `uploads` link that
  // leads out of the data root is refused here.
  if (ec || !fs::is_directory(uploads, ec) || !inside(uploads, data_root)) return core::fail("no uploads folder");
  // Links are resolved first, so the folder and name checks apply to the link's target.
  const fs::path audio = fs::canonical(wav, ec);
  if (ec || !inside(audio, uploads) || audio.filename() != "normalized.wav") return core::fail("audio path refused");
  struct stat st {};
  if (::stat(audio.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return core::fail("not a regular file");
  return audio;
}

std::optional<uint32_t> macos_major_version() { return std::nullopt; }

namespace {
std::atomic<bool> g_helper_gate_open{false};
}  // namespace

void open_helper_gate_for_tests() { g_helper_gate_open.store(true); }

DiarizationEngine builtin_engine() { return local_diarization_engine(); }

bool run_worker_main(const std::vector<std::string>& args, const DiarizationEngine& engine, int stdin_fd,
                     int stdout_fd, bool start_lifeline) {
  // Returns whether the line was written, so a refused request whose `Failure` line got out still
  // makes run_worker_main return true.
  const auto refuse = [&](FailureKind kind) {
    return static_cast<bool>(write_event_line(FailureEvent{kind}, stdout_fd));
  };
  if (args.empty()) return refuse(FailureKind::InvalidRequest);
  const auto model_root = canonical_directory(args[0]);
  // A bad first path wins over a wrong argument count: one argument that is no directory gives
  // PathRejected, one good directory alone gives InvalidRequest.
  if (!model_root) return refuse(FailureKind::PathRejected);
  if (args.size() < 2) return refuse(FailureKind::InvalidRequest);
  const auto data_root = canonical_directory(args[1]);
  if (!data_root) return refuse(FailureKind::PathRejected);
  if (args.size() > 2) return refuse(FailureKind::InvalidRequest);

  auto line = read_request_line(stdin_fd);
  if (auto* refused = std::get_if<Refused>(&line)) return refuse(refused->kind);
  auto request = Request::from_json(std::get<std::string>(line));
  if (!request) return refuse(FailureKind::InvalidRequest);
  if (request->threads < 1 || request->threads > 8) return refuse(FailureKind::InvalidRequest);
  const auto wav = resolve_worker_audio_path(request->wav, *data_root);
  if (!wav) return refuse(FailureKind::PathRejected);
  if (!speaker_models::model_tree_contained(*model_root)) return refuse(FailureKind::PathRejected);
  const bool helper = request->backend == SpeakerBackend::DiarizeHelper;
  if (helper) {
    const auto major = macos_major_version();
    const bool gate = g_helper_gate_open.load() || (major && *major >= 15);
    // The helper's worker must lead its own process group, since the kill(0) below signals the
    // caller's whole group.
    if (::getpgrp() != ::getpid() || !gate) return refuse(FailureKind::InvalidRequest);
  }
  if (start_lifeline && !start_parent_watchdog(helper)) return refuse(FailureKind::PipeSetup);
  local_ai_models::set_model_storage_root(*model_root);
  local_ai_models::set_data_root(*data_root);

  const Event terminal = engine(EngineRun{*request, *wav, *model_root, *data_root, helper, stdout_fd});
  if (!write_event_line(terminal, stdout_fd)) {
    // Signal 0 as the pid reaches this process too, so the helper case ends here. Otherwise the
    // exit status 1 tells the parent that the run was not clean.
    if (helper) ::kill(0, SIGKILL);
    ::_exit(1);
  }
  return true;
}

}  // namespace speaker_process

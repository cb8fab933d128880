#pragma once
// The worker mode of the main program: `vesperlyn_app --speaker-inference-worker MODEL_ROOT
// DATA_ROOT`. It reads one request line (at most 64 KiB) from standard input, checks it and
// its paths, keeps standard input as its lifeline (closing it ends the worker, with the helper
// backend its whole process group), runs the diarisation engine and writes its events on
// standard output, the last one terminal. A failed check writes one `Failure` line.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "speaker_process/events.h"
#include "speaker_process/request_record.h"

namespace speaker_process {

inline constexpr size_t kMaxRequestLine = 65536;

// What the engine gets for one run; it writes its stage and progress events with
// write_event_line and returns the terminal event (a `Result` or a `Failure`).
struct EngineRun {
  Request request;
  std::filesystem::path wav;  // canonical
  std::filesystem::path model_root;
  std::filesystem::path data_root;
  bool kill_group = false;
  int out_fd = 1;  // where the events go
};
using DiarizationEngine = std::function<Event(const EngineRun&)>;

// The engine of this build: local diarisation, or the helper program for helper requests.
DiarizationEngine builtin_engine();

// `args` are the arguments after "--speaker-inference-worker". True when the terminal event was
// written. `stdin_fd`/`stdout_fd` are the process's streams (tests pass pipes).
bool run_worker_main(const std::vector<std::string>& args, const DiarizationEngine& engine, int stdin_fd = 0,
                     int stdout_fd = 1, bool start_lifeline = true);

// The canonical form of an absolute path naming an existing directory.
core::Result<std::filesystem::path> canonical_directory(const std::filesystem::path& path);
// The canonical audio path: inside the data root's `uploads`, named "normalized.wav", a regular
// file. An error is PathRejected.
core::Result<std::filesystem::path> resolve_worker_audio_path(const std::filesystem::path& wav,
                                                              const std::filesystem::path& data_root);

// The operating-system version that gates the diarisation helper; unknown on this system.
std::optional<uint32_t> macos_major_version();
// Lets this process take helper requests although no system version opens the gate: for the
// tests' stand-in of the program only; the program itself never calls it.
void open_helper_gate_for_tests();

}  // namespace speaker_process

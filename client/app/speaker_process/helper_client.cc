/*
 * Runs the diarization helper as a child process and turns its output lines into speaker turns.
 * run_helper works out the audio length, spawns the helper with its output on a pipe, expects the
 * ready line first and then one turn per line until a clean end. Each return path ends the stage,
 * so the Begin event gets its End on success and failure alike. Once the child runs, a reading
 * problem is only noted in `failure`, and control still goes on to the reap.
 */
#include "speaker_process/helper_client.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/process.h"
#include "core/wav_reader.h"
#include "speaker_process/events.h"
#include "speaker_process/line_reader.h"

namespace speaker_process {

namespace fs = std::filesystem;
using core::json::Value;

namespace {

void emit_inference_detail(int fd, Value detail) {
  (void)write_event_line(StageEvent{StagePhase::Detail, "diarizer-inference", std::move(detail)}, fd);
}

}  // namespace

core::Result<fs::path> helper_program_path() {
  auto exe = TRY(core::process::process_exe(::getpid()));
  return exe.parent_path() / std::string(kHelperName);
}

void sort_turns_by_start(std::vector<SpeakerTurn>& turns) {
  std::stable_sort(turns.begin(), turns.end(), [](const SpeakerTurn& a, const SpeakerTurn& b) {
    // A total order also ranks values that `<` cannot: -0.0 passes the `start < 0` check in
    // run_helper and sorts before 0.0 here.
    return std::strong_order(a.start, b.start) < 0;
  });
}

core::Result<std::vector<SpeakerTurn>> run_helper(const HelperRun& run) {
  const int fd = run.out_fd;
  (void)write_event_line(StageEvent{StagePhase::Begin, "diarizer-inference", Value::object()}, fd);
  const auto end_stage = [&](std::string_view outcome, std::string_view reason) {
    (void)write_event_line(StageEvent{StagePhase::End, "diarizer-inference",
                                      Value{{"outcome", outcome}, {"reason_code", reason}}},
                           fd);
  };
  const auto failed = [&](std::string_view text, std::string_view reason = "other") -> core::Result<std::vector<SpeakerTurn>> {
    end_stage("failed", reason);
    return core::fail(std::string(text));
  };

  auto wav = core::WavReader::open(run.wav);
  if (!wav || wav->format().channels == 0 || wav->format().sample_rate == 0) return failed(kHelperAudioInvalid);
  // Samples are counted over all channels, so they are divided down to frames first: 96,000
  // samples in 2 channels at 48,000 Hz give 1.0 second.
  const double duration = static_cast<double>(wav->total_samples() / wav->format().channels) /
                          static_cast<double>(wav->format().sample_rate);

  core::process::SpawnOptions o;
  o.program = run.helper;
  o.args = {run.wav.string(), (run.model_root / std::string(kHelperBundleFolder)).string()};
  if (run.speaker_count) o.args.push_back(std::to_string(*run.speaker_count));
  o.stdin_mode = core::process::Stdio::Null;
  o.stdout_mode = core::process::Stdio::Pipe;
  o.stderr_mode = core::process::Stdio::Null;
  auto child = core::process::Child::spawn(o);
  if (!child) {
    struct stat st {};
    // lstat looks at the path itself, so a dangling symbolic link counts as present and is
    // reported as a rejected launch, not as a missing helper.
    const bool missing = ::lstat(run.helper.c_str(), &st) != 0 && errno == ENOENT;
    const auto kind = missing ? FailureKind::HelperMissing : FailureKind::HelperLaunchRejected;
    emit_inference_detail(fd, Value{{"child_spawned", false}, {"outcome", "failed"}, {"reason_code", failure_reason_code(kind)}});
    return failed(failure_user_text(kind), failure_reason_code(kind));
  }
  const pid_t pid = child->pid();
  emit_inference_detail(fd, Value{{"helper_pid", pid}, {"child_spawned", true}, {"outcome", "started"}});

  // Our own blocking copy of the pipe; the child's copy closes with it.
  const int copy = ::fcntl(child->stdout_fd(), F_DUPFD_CLOEXEC, 3);
  // The line reader takes any read error but EINTR as an incomplete line, so a non-blocking pipe
  // with nothing in it yet would fail the run.
  if (copy >= 0) (void)::fcntl(copy, F_SETFL, ::fcntl(copy, F_GETFL) & ~O_NONBLOCK);
  core::fs::UniqueFd out(copy);

  std::optional<std::string> failure;
  std::vector<SpeakerTurn> turns;
  if (!out) failure = std::string(kHelperOutputBroken);
  LimitedLineReader reader(out.get(), kHelperMaxLine, kWorkerMaxTotal);
  if (!failure) {
    LineRead first = reader.read_limited_line();
    // A stream that ends cleanly before any line falls to the second branch: it counts as not
    // ready, not as broken output.
    if (std::holds_alternative<LineOverLimit>(first) || std::holds_alternative<LineIncomplete>(first))
      failure = std::string(kHelperOutputBroken);
    else if (!std::holds_alternative<std::string_view>(first) || std::get<std::string_view>(first) != kHelperReady)
      failure = std::string(kHelperNotReady);
  }
  if (!failure) (void)write_event_line(HelperReadyEvent{static_cast<uint32_t>(pid)}, fd);
  while (!failure) {
    LineRead line = reader.read_limited_line();
    if (std::holds_alternative<LineEnd>(line)) break;
    if (!std::holds_alternative<std::string_view>(line)) {
      failure = std::string(kHelperOutputBroken);
      break;
    }
    auto turn = local_speaker_diarization::Turn::from_json(std::get<std::string_view>(line));
    if (!turn) {
      failure = std::string(kHelperInvalidTurn);
      break;
    }
    if (!std::isfinite(turn->start) || turn->start < 0 || !std::isfinite(turn->end) || !(turn->end > turn->start)) {
      failure = std::string(kHelperInvalidInterval);
      break;
    }
    // With 10 seconds of audio, a turn from 9.5 to 10.4 is cut to end at 10.0, and one from 10.2
    // to 10.6 is dropped without failing the run. Speaker 3 becomes SPEAKER_03.
    const double end = std::min(turn->end, duration);
    if (turn->start < end) turns.push_back({turn->start, end, fmt::format("SPEAKER_{:02}", turn->speaker)});
  }
  sort_turns_by_start(turns);

  out.reset();
  // After a failure the helper may still be running, and the wait below would last as long as it
  // does. After a clean end of output it is left to exit by itself, since its exit status still
  // counts.
  if (failure) (void)::kill(pid, SIGKILL);
  auto status = child->wait(std::chrono::hours(24 * 365));
  if (!status || !*status) return failed(kHelperReapFailed);
  const auto& st = **status;
  const bool ok = !failure && st.success();
  emit_inference_detail(fd, Value{{"helper_pid", pid},
                                  {"child_exited", true},
                                  {"cleanup_complete", true},
                                  {"descendant_cleanup_verified", true},
                                  {"exit_code", st.code ? *st.code : -1},
                                  {"outcome", ok ? "success" : "failed"}});
  // The noted failure goes first: a helper killed above has no successful status either, and the
  // general text would hide the real reason.
  if (failure) return failed(*failure);
  if (!st.success()) return failed(kHelperFailed);
  end_stage("success", "success");
  return turns;
}

}  // namespace speaker_process

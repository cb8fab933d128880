#pragma once
// One whole speaker run in a worker child: start, drive, finish. Used by the speaker stage and by
// the speculative run.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/clock.h"
#include "core/json.h"
#include "speaker_process/events.h"
#include "speaker_process/supervision.h"
#include "speaker_process/worker_child.h"

namespace speaker_process {

inline constexpr std::string_view kSpawnFailed = "Could not start local speaker inference";

struct RunParameters {
  std::filesystem::path wav;
  std::optional<int32_t> speaker_count;
  int32_t threads = 1;
  bool helper = false;
  double duration_seconds = 0;
};

// Where the worker comes from: the program re-executed (the running executable by default), the
// two roots it is given, the clock of its deadlines and the process seam of its finishing.
struct WorkerLaunch {
  std::function<core::Result<std::filesystem::path>()> executable;
  std::function<core::Result<std::filesystem::path>()> model_root;
  std::function<core::Result<std::filesystem::path>()> data_root;
  const core::Clock* clock = nullptr;
  const ProcessControl* control = nullptr;
  static WorkerLaunch program();
};

// What the speaker stage gets: the output, a stop, or a message.
using StageError = std::variant<Stop, std::string>;
using StageResult = std::variant<DiarizationOutput, StageError>;

// The message of a failure kind, or the stop.
StageError stage_error(const Failure& failure);

// Starts the worker (`fields` are the run's chain fields, with `backend`), drives it with `hooks`
// and finishes it. A stop asked for by the time the driver returns replaces its result.
StageResult start_and_drive(const RunParameters& parameters, const WorkerLaunch& launch, core::json::Value fields,
                            const DriverHooks& hooks);

// The evaluation's stand-in for the system's major version: present only when `first_argument` is
// "--evaluation-job" and `value` is an unsigned decimal (optional "+", 32 bits) from 11 to 14, so
// it can only hold the helper backend off.
std::optional<uint32_t> evaluation_os_major_override(std::string_view first_argument, const char* value);
// The same for this process: its first argument and VESPERLYN_EVAL_SPEAKER_OS_MAJOR.
std::optional<uint32_t> evaluation_os_major_override();

// Writes the backend decision of a run into `fields`: `backend`, `os_major` (the evaluation's
// override, else null: no system version gates the backend here) and `os_gate_overridden`.
void effective_os_major(bool helper, core::json::Value& fields);

}  // namespace speaker_process

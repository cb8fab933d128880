#pragma once
// The update helper as a child of this program: found beside the executable, started as the leader
// of a new process group without standard streams, probed without reaping, and stopped only by
// killing its whole group. The helper must outlive the program when it installs an update, so the
// handle is kept for the life of the update service (whose instance is never destroyed).
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/process.h"

namespace updates {

inline constexpr const char* kHelperProgramName = "calbrest-update-helper";
inline constexpr const char* kUpdateInstallFailed = "update_install_failed";

struct HelperProcess {
  core::process::Child child;
  bool kill_sent = false;  // the group was sent SIGKILL
  bool reaped = false;     // the exit was collected or the process is known to be gone

  pid_t pid() const { return child.pid(); }
};

// First regular file (not a link, not a folder) among D/calbrest-update-helper,
// D/../Helpers/calbrest-update-helper and D/../Resources/calbrest-update-helper, D the folder of
// `executable` as given (not resolved).
std::optional<std::filesystem::path> locate_update_helper(const std::filesystem::path& executable);

struct HelperCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<std::string> env;
};
// The environment the helper gets: what it needs to download, to find the display for the
// relaunch, and the sanitizer settings of a checked build.
std::vector<std::string> helper_environment();

// Starts `command` in a new process group with standard streams on /dev/null; "update_install_failed"
// when it cannot start.
core::Result<HelperProcess> spawn_update_helper(const HelperCommand& command);

// Whether the helper exited (not reaping it). A reaped helper counts as exited; a child that is no
// longer ours whose group is gone is marked reaped.
core::Result<bool> probe_update_helper(HelperProcess& helper);

// No process is left in the group `pid` leads (pids below 2 never count as gone).
bool process_group_gone(pid_t pid);

// Kills the helper's whole group and waits up to 5 s (polling every 20 ms on `clock`) for the group
// to be gone and the helper reaped. Refused with "update_install_failed": a pid of 1 or less or our
// own group, a running helper that no longer leads its group (its pid may name another group now).
core::Status stop_update_helper(HelperProcess& helper, const core::Clock& clock = core::real_clock());

}  // namespace updates

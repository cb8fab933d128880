/*
 * Finds the helper on disk, starts it in a process group of its own and later asks about that
 * group or kills it. One HelperProcess is the state these steps share: spawning creates it,
 * probing looks at the exit without collecting it, and stopping kills the group and then collects
 * the exit. Until the exit is collected the system keeps the pid reserved, so the negative pid
 * given to kill still means the helper's group. The flags in the handle carry over from one stop
 * attempt to the next.
 */
#include "updates/helper_process.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace updates {

namespace fs = std::filesystem;

namespace {

std::unexpected<core::Error> install_failed() { return core::fail(kUpdateInstallFailed, kUpdateInstallFailed); }

bool is_regular_no_follow(const fs::path& p) {
  struct stat st {};
  // lstat describes a link itself, so a link fails S_ISREG even when it points at a regular file.
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Collects the exit of a helper that has exited; a helper that is still running stays as it is.
core::Status reap_if_exited(HelperProcess& helper) {
  if (helper.reaped) return {};
  auto status = helper.child.wait(std::chrono::nanoseconds(0));
  if (!status) return std::unexpected(status.error());
  // The outer value says whether the wait worked, the inner one whether there is an exit to
  // collect.
  if (status->has_value()) helper.reaped = true;
  return {};
}

}  // namespace

std::optional<fs::path> locate_update_helper(const fs::path& executable) {
  if (executable.empty() || !executable.has_parent_path()) return std::nullopt;
  const fs::path d = executable.parent_path();
  // For /opt/app/bin/main, d is /opt/app/bin, so the search goes through /opt/app/bin,
  // /opt/app/Helpers and /opt/app/Resources, in that order.
  const std::array<fs::path, 3> candidates = {d / kHelperProgramName, d.parent_path() / "Helpers" / kHelperProgramName,
                                              d.parent_path() / "Resources" / kHelperProgramName};
  for (const auto& c : candidates)
    if (is_regular_no_follow(c)) return c;
  return std::nullopt;
}

std::vector<std::string> helper_environment() {
  static const std::vector<std::string> kNames = {
      "PATH",           "HOME",          "LANG",           "LC_ALL",        "XDG_DATA_HOME",
      "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "DISPLAY",       "WAYLAND_DISPLAY",
      "XAUTHORITY",     "DBUS_SESSION_BUS_ADDRESS", "SSL_CERT_FILE", "SSL_CERT_DIR", "ASAN_OPTIONS",
      "UBSAN_OPTIONS",  "LSAN_OPTIONS",  "TSAN_OPTIONS"};
  return core::process::allowlisted_environment(kNames);
}

core::Result<HelperProcess> spawn_update_helper(const HelperCommand& command) {
  core::process::SpawnOptions options;
  options.program = command.program;
  options.args = command.args;
  options.env = command.env;
  options.stdin_mode = core::process::Stdio::Null;
  options.stdout_mode = core::process::Stdio::Null;
  options.stderr_mode = core::process::Stdio::Null;
  // This makes the helper's pid its group id too, so -pid can be signalled without reaching this
  // program.
  options.new_process_group = true;
  options.dies_with_parent = false;  // it installs the update once we have exited
  auto child = core::process::Child::spawn(options);
  if (!child) return install_failed();
  return HelperProcess{.child = std::move(*child)};
}

core::Result<bool> probe_update_helper(HelperProcess& helper) {
  if (helper.reaped) return true;
  // With WNOHANG, waitid also returns 0 while the helper still runs. si_pid then stays 0 and the
  // comparison below answers false.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(helper.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
    return info.si_pid == helper.pid();
  const int err = errno;
  // ECHILD alone does not prove an exit, so the group must be gone as well. err was saved first
  // because kill overwrites errno.
  if (err == ECHILD && helper.pid() > 1 && ::kill(-helper.pid(), 0) != 0 && errno == ESRCH) {
    helper.reaped = true;
    return true;
  }
  return core::fail(core::os_error_text(err));
}

bool process_group_gone(pid_t pid) {
  // For kill, -1 means every process we may signal and 0 means our own group, so neither may be
  // asked about here.
  if (pid < 2) return false;
  if (::kill(-pid, 0) == 0) return false;
  // EPERM means the group still has members that we may not signal, so only ESRCH counts as gone.
  return errno == ESRCH;
}

core::Status stop_update_helper(HelperProcess& helper, const core::Clock& clock) {
  const pid_t pid = helper.pid();
  if (pid <= 1 || pid == ::getpgrp()) return install_failed();
  auto exited = probe_update_helper(helper);
  if (!exited) return install_failed();
  if (*exited && process_group_gone(pid)) {
    if (!reap_if_exited(helper)) return install_failed();
    return {};
  }
  if (!helper.kill_sent) {
    // After the exit is collected the pid is no longer held by a child of ours, so a group still
    // found under it is not signalled.
    if (helper.reaped) return install_failed();
    if (!*exited && ::getpgid(pid) != pid) return install_failed();
    if (::kill(-pid, SIGKILL) != 0) {
      const int err = errno;
      if (err == EPERM) {
        // An exited helper is collected before the group is checked, since an uncollected leader
        // still belongs to its group.
        auto again = probe_update_helper(helper);
        if (again && *again) (void)reap_if_exited(helper);
        if (process_group_gone(pid)) return {};
        return install_failed();
      }
      if (err != ESRCH) return install_failed();
    }
    // Also set after ESRCH, when nobody was left to signal. A later call then skips the kill and
    // goes straight to waiting.
    helper.kill_sent = true;
  }
  const auto deadline = clock.mono_now() + std::chrono::seconds(5);
  for (;;) {
    auto state = probe_update_helper(helper);
    if (state && *state) {
      if (auto reaped = reap_if_exited(helper); !reaped) {
        // The exit could not be collected. That is accepted only if the group has vanished, and
        // the handle is then marked by hand.
        if (!process_group_gone(pid)) return install_failed();
        helper.reaped = true;
      }
    }
    if (helper.reaped && process_group_gone(pid)) return {};
    // Tested after the look, so a helper that ended during the last sleep still counts as stopped.
    if (clock.mono_now() >= deadline) return install_failed();
    clock.sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace updates
